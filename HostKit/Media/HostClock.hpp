#pragma once

#include <cstdint>

namespace tolvane {

// The media host clock: CLOCK_MONOTONIC in nanoseconds. Video frames, the
// microphone and game audio are all stamped on it, so their times share one
// zero with the flow's elapsed milliseconds.
struct HostClock final {
    HostClock() = delete;
    static std::int64_t nowNs();
};

}  // namespace tolvane
