#pragma once

#include <cstdint>

#include "TolvaneCore/Base/TimeSource.hpp"

namespace tolvane {

// The flow's clock on the media host clock: its elapsed milliseconds share
// their zero with every frame and audio time of the capture side.
struct HostTimeSource final : TimeSource {
    // The system clock's floor of milliseconds since 1970.
    std::int64_t unixMs() const override;
    // Host-clock nanoseconds / 1,000,000, truncated.
    std::int64_t elapsedMs() const override;

    friend bool operator==(const HostTimeSource&, const HostTimeSource&) { return true; }
};

}  // namespace tolvane
