/*
 * Reads CLOCK_MONOTONIC, which wall-clock changes do not set back, giving 0 on failure.
 */
#include "TolvaneCore/MonotonicClock.hpp"

#include <time.h>

namespace tolvane {

std::int64_t MonotonicClock::nowMs() {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return milliseconds(ts.tv_sec, ts.tv_nsec);
}

}  // namespace tolvane
