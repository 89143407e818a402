/*
 * Provides a real wait that a stop request can interrupt and a fake one that records the duration
 * and returns without waiting. Both report whether the token is still unstopped at the end.
 */
#include "HostKit/Dispatch/Sleeper.hpp"

#include <condition_variable>

namespace tolvane {

bool RealSleeper::sleep(std::chrono::milliseconds duration, std::stop_token token) {
    if (token.stop_requested()) return false;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Woken only by the stop request: the predicate is the stop state itself.
    wake.wait_for(lock, token, duration, [] { return false; });
    // A stop that arrives just as the time runs out still counts as cancelled.
    return !token.stop_requested();
}

bool FakeSleeper::sleep(std::chrono::milliseconds duration, std::stop_token token) {
    if (token.stop_requested()) return false;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    // Called without the lock, so the callback may itself call sleeps().
    if (onSleep) onSleep(duration);
    return !token.stop_requested();
}

std::vector<std::chrono::milliseconds> FakeSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace tolvane
