#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

// The system-wide monotonic clock (CLOCK_MONOTONIC), shared by every process of the machine, so
// elapsed values written by one process compare with another's.
struct MonotonicClock final {
    MonotonicClock() = delete;

    // The name stored records give for the clock of their elapsed times.
    static constexpr std::string_view identifier = "darwin.CLOCK_MONOTONIC";

    // Current reading in milliseconds; 0 when the clock cannot be read.
    static std::int64_t nowMs();
    // seconds * 1000 + nanoseconds / 1,000,000, the rest dropped.
    static constexpr std::int64_t milliseconds(std::int64_t seconds, std::int64_t nanoseconds) {
        return seconds * 1000 + nanoseconds / 1'000'000;
    }
};

}  // namespace tolvane
