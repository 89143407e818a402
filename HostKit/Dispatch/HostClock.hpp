#pragma once

#include <cstdint>

namespace tolvane {

// The host clock: CLOCK_MONOTONIC in nanoseconds. Video frames, the
// microphone and game audio are all stamped on it, and the core's elapsed
// milliseconds read it, so their times share one zero. It lives beside the
// queues' steady clock rather than with the media code, so the core reads it
// without linking FFmpeg's area.
struct HostClock final {
    HostClock() = delete;
    static std::int64_t nowNs();
};

}  // namespace tolvane
