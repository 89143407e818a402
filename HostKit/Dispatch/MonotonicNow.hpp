#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tolvane {

// The one injectable clock of timers, watchdogs and throttles: a reading of the steady clock.
// Production passes `steadyNow`; a test passes a function over a time it moves itself, so a
// 60 s stall limit is crossed without waiting a minute.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
}

// Its wall-clock companion, for deadlines that a server states as Unix times (an address that
// expires): milliseconds since the Unix epoch.
using UnixMsNow = std::function<std::int64_t()>;

}  // namespace tolvane
