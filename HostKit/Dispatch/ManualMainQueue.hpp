#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "HostKit/Dispatch/MainQueue.hpp"

namespace tolvane {

// A main queue that a test pumps by hand on its own thread, with virtual time for delayed
// posts: nothing runs until `runUntilIdle` or `advance` is called, and no real time passes.
class ManualMainQueue final : public MainQueue {
public:
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;

    // Runs every task due at the current virtual time, including the ones those tasks post for
    // now, in post order. Returns how many ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward by `delta`, running each task when its time comes: in order of
    // due time, ties in post order, with the clock standing at that task's due time while it
    // runs. Returns how many ran.
    std::size_t advance(std::chrono::milliseconds delta);

    // Virtual time since the queue was made.
    std::chrono::milliseconds now() const;
    // Tasks posted and not yet run, due or not.
    std::size_t pendingCount() const;

private:
    // Pops the earliest task due at or before `limit`, moving the clock to its due time.
    bool popDue(std::chrono::milliseconds limit, Task& task);

    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::uint64_t nextSequence_ = 0;
    std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, Task> tasks_;
};

}  // namespace tolvane
