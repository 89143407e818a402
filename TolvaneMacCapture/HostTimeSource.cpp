/*
 * Wall time comes from the system source, elapsed time from the host clock: 1,999,999 ns gives 1
 * ms.
 */
#include "TolvaneMacCapture/HostTimeSource.hpp"

#include "HostKit/Dispatch/HostClock.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"

namespace tolvane {

std::int64_t HostTimeSource::unixMs() const { return SystemTimeSource().unixMs(); }

std::int64_t HostTimeSource::elapsedMs() const { return HostClock::nowNs() / 1'000'000; }

}  // namespace tolvane
