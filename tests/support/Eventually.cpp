/*
 * Polls against a steady-clock deadline, which wall-clock changes cannot move. The main-queue form
 * of pumpUntil only supplies a pump to the general one.
 */
#include "tests/support/Eventually.hpp"

#include <thread>

namespace tolvane::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(period);
    }
    // One last look, so a condition that came true during the final sleep still counts; a zero
    // limit gets just this one.
    return condition();
}

bool pumpUntil(const std::function<void()>& pump, const std::function<bool()>& done,
               std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pump();
        if (done()) return true;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    // A zero limit still gets one round.
    pump();
    return done();
}

bool pumpUntil(ManualMainQueue& queue, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
    return pumpUntil([&queue] { queue.runUntilIdle(); }, done, limit);
}

}  // namespace tolvane::test
