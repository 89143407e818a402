#pragma once

#include <cstdint>

#include "TolvaneCore/Base/TimeSource.hpp"

namespace tolvane {

// The real clocks: the wall clock for `unixMs`, CLOCK_MONOTONIC for `elapsedMs`.
struct SystemTimeSource final : TimeSource {
    std::int64_t unixMs() const override;
    std::int64_t elapsedMs() const override;

    // floor(seconds * 1000): 1.9999 s is 1999 ms, -0.0005 s is -1 ms.
    static std::int64_t unixMsFromSeconds(double secondsSince1970);

    friend bool operator==(const SystemTimeSource&, const SystemTimeSource&) { return true; }
};

}  // namespace tolvane
