/*
 * Reads the monotonic clock and folds seconds and nanoseconds into one 64-bit count.
 */
#include "HostKit/Dispatch/HostClock.hpp"

#include <ctime>

namespace tolvane {

std::int64_t HostClock::nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tolvane
