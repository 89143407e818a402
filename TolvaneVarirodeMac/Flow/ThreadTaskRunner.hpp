#pragma once

#include <list>
#include <mutex>
#include <thread>

#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// Runs each piece of work on a thread of its own. Tearing the runner down requests every stop
// and waits for the work to return; platform calls honour the stop at once.
class ThreadTaskRunner final : public TaskRunner {
public:
    ThreadTaskRunner() = default;
    ~ThreadTaskRunner() override;
    ThreadTaskRunner(const ThreadTaskRunner&) = delete;
    ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

    void start(Work work) override;

private:
    struct Slot {
        std::jthread thread;
        bool done = false;
    };
    void reapFinished();  // under lock_

    std::mutex lock_;
    std::list<Slot> slots_;
};

}  // namespace tolvane
