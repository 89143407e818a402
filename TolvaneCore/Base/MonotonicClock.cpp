#include "TolvaneCore/Base/MonotonicClock.hpp"

#include "HostKit/Dispatch/HostClock.hpp"

namespace tolvane {

// The host clock is the one the media samples are stamped on, so elapsed milliseconds and
// sample times share one zero.
std::int64_t MonotonicClock::nowMs() { return HostClock::nowNs() / 1'000'000; }

}  // namespace tolvane
