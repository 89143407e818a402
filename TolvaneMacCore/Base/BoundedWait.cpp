#include "TolvaneMacCore/Base/BoundedWait.hpp"

#include <algorithm>
#include <cmath>

#include "HostKit/Dispatch/SerialQueue.hpp"

namespace tolvane::detail {

void armBoundedWaitTimer(double seconds, std::function<void()> onTimeout) {
    // One timer thread for every wait in the process; its closures only take
    // a lock and fulfil a promise, so they never hold each other up.
    static SerialQueue timers("boundedwait");
    const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 86400.0);
    timers.asyncAfter(std::chrono::milliseconds(static_cast<long long>(std::ceil(clamped * 1000))),
                      std::move(onTimeout));
}

}  // namespace tolvane::detail
