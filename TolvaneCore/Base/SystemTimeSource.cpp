/*
 * Reads the system and monotonic clocks as whole milliseconds.
 */
#include "TolvaneCore/Base/SystemTimeSource.hpp"

#include <chrono>
#include <cmath>

#include "TolvaneCore/Base/MonotonicClock.hpp"

namespace tolvane {

std::int64_t SystemTimeSource::unixMsFromSeconds(double seconds) {
    return static_cast<std::int64_t>(std::floor(seconds * 1000.0));
}

std::int64_t SystemTimeSource::unixMs() const {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Flooring, unlike duration_cast, rounds times before the epoch downwards too, which matches
    // unixMsFromSeconds.
    return std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count();
}

std::int64_t SystemTimeSource::elapsedMs() const { return MonotonicClock::nowMs(); }

}  // namespace tolvane
