/*
 * Reads wall time as Unix milliseconds from CLOCK_REALTIME, and elapsed time from the monotonic
 * clock.
 */
#include "TolvaneCore/SystemTimeSource.hpp"

#include "TolvaneCore/MonotonicClock.hpp"

#include <time.h>

#include <cmath>

namespace tolvane {

std::int64_t SystemTimeSource::unixMsFromSeconds(double seconds) {
    // Floor also rounds down before 1970: -0.0005 s gives -1, not 0.
    return static_cast<std::int64_t>(std::floor(seconds * 1000.0));
}

std::int64_t SystemTimeSource::unixMs() const {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return unixMsFromSeconds(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

std::int64_t SystemTimeSource::elapsedMs() const { return MonotonicClock::nowMs(); }

}  // namespace tolvane
