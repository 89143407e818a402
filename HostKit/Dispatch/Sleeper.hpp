#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tolvane {

// Waits for a while on behalf of a task, giving up at once when the task is cancelled.
// Injected wherever code waits (retry back-off, polling) so tests never wait real time.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // True when the whole time passed; false as soon as `token` is asked to stop (also when it
    // already was).
    virtual bool sleep(std::chrono::milliseconds duration, std::stop_token token) = 0;
};

// Sleeps on the steady clock.
class RealSleeper final : public Sleeper {
public:
    bool sleep(std::chrono::milliseconds duration, std::stop_token token) override;
};

// Returns at once, remembering each requested duration; `onSleep` (set before use) lets a test
// move its clock forward or cancel the task at that point.
class FakeSleeper final : public Sleeper {
public:
    bool sleep(std::chrono::milliseconds duration, std::stop_token token) override;

    std::vector<std::chrono::milliseconds> sleeps() const;
    std::function<void(std::chrono::milliseconds)> onSleep;

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tolvane
