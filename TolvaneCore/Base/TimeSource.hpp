#pragma once

#include <cstdint>

namespace tolvane {

// How services read clocks; they receive one at construction so tests can set time.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Wall-clock milliseconds since the Unix epoch.
    virtual std::int64_t unixMs() const = 0;
    // Monotonic milliseconds from an arbitrary origin; only differences are meaningful.
    virtual std::int64_t elapsedMs() const = 0;
};

}  // namespace tolvane
