/*
 * Chooses the next step for the stream from the outcomes its owner reports. `next` changes no
 * state, so the owner carries out the step, reports the result and only then asks again. A framing
 * set through `want` during a back-off waits for the same retry time.
 */
#include "TolvaneMacCore/Capture/FramingSync.hpp"

#include <algorithm>

namespace tolvane {

FramingSync::Step FramingSync::next(double now) const {
    if (!desired_) return Idle{};
    if (applied_ && *applied_ == *desired_ && !refreshRequested_) return Idle{};
    if (retryAt_ && *retryAt_ > now) return Idle{};
    if (failures_ >= 4 && !lastAttemptWasFallback_) {
        // If the whole display is already in effect, a second fallback would change nothing, so
        // the wanted framing is tried again at once.
        if (applied_ && applied_->isWholeDisplay && applied_->displayID == filterDisplayID_) {
            return Apply{*desired_};
        }
        return Fallback{};
    }
    return Apply{*desired_};
}

void FramingSync::didApply(const CaptureFraming& framing) {
    applied_ = framing;
    filterDisplayID_ = framing.displayID;
    failures_ = 0;
    retryAt_.reset();
    lastAttemptWasFallback_ = false;
    refreshRequested_ = false;
}

void FramingSync::didFallback(const CaptureFraming& framing, double now) {
    applied_ = framing;
    filterDisplayID_ = framing.displayID;
    failures_ = std::max(failures_, 4);
    retryAt_ = now + degradedRetrySeconds;
    lastAttemptWasFallback_ = true;
}

void FramingSync::filterSwitched(std::uint32_t displayID) {
    filterDisplayID_ = displayID;
    applied_.reset();
}

void FramingSync::didTimeout(double now, bool wasFallback) {
    applied_.reset();
    const double delay = failures_ <= 3 && !wasFallback ? backoffSeconds[0] : degradedRetrySeconds;
    // A time-out skips the remaining quick retries: with 0 earlier failures the count becomes 4,
    // so a timed-out framing is followed by the whole display 0.25 s later.
    failures_ = failures_ + 1 > 4 ? 5 : 4;
    retryAt_ = now + delay;
    lastAttemptWasFallback_ = wasFallback;
}

void FramingSync::lateCompletion() {
    // What the stream now shows is unknown, so the refresh makes `next` apply the framing again
    // once any retry time has passed.
    applied_.reset();
    refreshRequested_ = true;
}

void FramingSync::didFail(double now, bool wasFallback) {
    const int n = failures_ + 1;
    double delay = degradedRetrySeconds;
    // Failures 1, 2 and 3 wait 0.25, 0.5 and 1 s, later ones 2 s; the count stops at 5.
    if (n >= 6) {
        failures_ = 5;
    } else {
        failures_ = n;
        if (n <= 3) delay = backoffSeconds[static_cast<std::size_t>(n - 1)];
    }
    retryAt_ = now + delay;
    lastAttemptWasFallback_ = wasFallback;
}

}  // namespace tolvane
