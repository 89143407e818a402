/*
 * Advances one clip through its phases and works out which signals are due. The changing
 * operations first pass the caller's time through advance, and tickAt then checks that time
 * against the plan's limits. Recorded and paused time are each kept as a total of closed spans
 * plus at most one open span, which the queries add on the fly. The limits take effect only when
 * an operation is called, so the owner must keep ticking, during pauses too.
 */
#include "TolvaneMacCore/Recording/RecordingTimeline.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include "TolvaneMacCore/Base/Saturating.hpp"

namespace tolvane {

namespace sat = saturating;

namespace recording_phase {

namespace {
// Indexed by the enumerator's value, so the order must match RecordingPhase.
constexpr std::array<std::string_view, 6> names = {"idle",  "recording",   "paused",
                                                   "bonus", "bonusPaused", "finished"};
}

std::string_view rawValue(RecordingPhase phase) { return names[static_cast<std::size_t>(phase)]; }

std::optional<RecordingPhase> fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw) return static_cast<RecordingPhase>(i);
    }
    return std::nullopt;
}

}  // namespace recording_phase

namespace {
// Queries pass their time unchecked, so a time before the span's start must count as 0 rather than
// negative.
std::int64_t elapsed(std::int64_t nowMs, std::int64_t since) {
    return std::max<std::int64_t>(sat::sub(nowMs, since), 0);
}
}  // namespace

// After 5000, a call with 4000 still yields 5000. As lastNow_ begins at 0, negative times count as
// 0.
std::int64_t RecordingTimeline::advance(std::int64_t nowMs) {
    lastNow_ = std::max(lastNow_, nowMs);
    return lastNow_;
}

// Does nothing without an open span. The cap keeps the total within the plan when the span ran
// past the stop.
void RecordingTimeline::closeSpan(std::int64_t t) {
    if (activeSince_) {
        recordedMs_ = std::min(plan_.stopAtMs, sat::add(recordedMs_, elapsed(t, *activeSince_)));
        activeSince_.reset();
    }
}

// Works once, from idle; later calls return no signals but still move the clock forward.
RecordingTimeline::Signals RecordingTimeline::start(std::int64_t nowMs) {
    const std::int64_t t = advance(nowMs);
    if (phase_ != RecordingPhase::idle) return {};
    activeSince_ = t;
    phase_ = RecordingPhase::recording;
    return {TimelineSignal::started()};
}

RecordingTimeline::Signals RecordingTimeline::tick(std::int64_t nowMs) {
    return tickAt(advance(nowMs));
}

// Expects a time that has been through advance. While active, the open span stays open unless the
// stop is reached, so repeated ticks do not count time twice. One late tick can return several
// signals, in the order warning, bonus, time limit.
RecordingTimeline::Signals RecordingTimeline::tickAt(std::int64_t t) {
    if (isPaused()) {
        if (!pausedSince_) return {};
        const std::int64_t span = sat::sub(t, *pausedSince_);
        if (span < pauseLimitMs_) return {};
        // The whole span counts, even past the limit: with a limit of 1000, a first tick after
        // 1500 adds 1500.
        pausedTotalMs_ = sat::add(pausedTotalMs_, std::max<std::int64_t>(span, 0));
        pausedSince_.reset();
        phase_ = RecordingPhase::finished;
        return {TimelineSignal::pauseLimitReached()};
    }
    if (!isActive()) return {};

    const std::int64_t nominal = plan_.nominalMs;
    const std::int64_t stop = plan_.stopAtMs;
    const std::int64_t recorded = sat::add(recordedMs_, elapsed(t, activeSince_.value_or(t)));
    const std::int64_t clamped = std::min(recorded, stop);
    Signals signals;

    // The test is "at or after", so a late tick still sends the warning, once per clip.
    if (!warningSent_ && clamped >= sat::sub(nominal, RecordingLimits::warningLeadMs(nominal))) {
        warningSent_ = true;
        signals.push_back(TimelineSignal::warningBeforeRequired());
    }

    const std::int64_t span = sat::sub(stop, nominal);
    // A tick that jumps past the stop skips the bonus phase and goes straight to finished.
    if (span > 0 && recorded < stop && clamped >= nominal) {
        phase_ = RecordingPhase::bonus;
        // A reminder interval of 0 or less has no whole intervals to count:
        // only the start of the bonus is announced.
        std::int64_t index = 0;
        if (reminderIntervalMs_ > 0) {
            // Rounds up. With a span of 100 and an interval of 30 there are 4 intervals and the
            // last index is 3; at 75 into the bonus the index is 2, and 100 - 60 = 40 is announced
            // as remaining.
            const std::int64_t intervals =
                span / reminderIntervalMs_ + (span % reminderIntervalMs_ != 0 ? 1 : 0);
            const std::int64_t last = std::max<std::int64_t>(intervals - 1, 0);
            index = std::min(sat::sub(clamped, nominal) / reminderIntervalMs_, last);
        }
        const std::int64_t remaining = span - reminderIntervalMs_ * index;
        if (!bonusNoticeSent_) {
            bonusNoticeSent_ = true;
            // Intervals already passed when the bonus is first noticed are marked as announced, so
            // they are not replayed as reminders.
            remindersSent_ = index;
            signals.push_back(TimelineSignal::bonusStarted(remaining));
        } else if (remindersSent_ < index) {
            remindersSent_ = index;
            signals.push_back(TimelineSignal::bonusReminder(remaining));
        }
    }

    if (recorded >= stop) {
        // Time beyond the stop is dropped, so the total equals the plan's stop exactly.
        recordedMs_ = stop;
        activeSince_.reset();
        phase_ = RecordingPhase::finished;
        signals.push_back(TimelineSignal::timeLimitReached());
    }
    return signals;
}

RecordingTimeline::Signals RecordingTimeline::pause(std::int64_t nowMs) {
    const std::int64_t t = advance(nowMs);
    if (!isActive()) return {};
    // Limits reached before the pause are settled first; if that finishes the clip, no pause
    // begins.
    Signals signals = tickAt(t);
    if (phase_ == RecordingPhase::finished) return signals;
    closeSpan(t);
    pausedSince_ = t;
    if (pauseCount_ < INT_MAX) ++pauseCount_;
    phase_ = phase_ == RecordingPhase::bonus ? RecordingPhase::bonusPaused : RecordingPhase::paused;
    return signals;
}

RecordingTimeline::Signals RecordingTimeline::resume(std::int64_t nowMs) {
    const std::int64_t t = advance(nowMs);
    if (!isPaused()) return {};
    const std::int64_t span = pausedSince_ ? sat::sub(t, *pausedSince_) : 0;
    // Must come before the pause is closed: tickAt needs pausedSince_ to finish the clip and
    // report the limit.
    if (pausedSince_ && span >= pauseLimitMs_) return tickAt(t);
    pausedTotalMs_ = sat::add(pausedTotalMs_, std::max<std::int64_t>(span, 0));
    pausedSince_.reset();
    activeSince_ = t;
    phase_ =
        phase_ == RecordingPhase::bonusPaused ? RecordingPhase::bonus : RecordingPhase::recording;
    return tickAt(t);
}

// Signals from the last tick are discarded; a caller that wants them must tick first. Calling
// again returns the same total, and an idle clip returns 0 and stays idle.
std::int64_t RecordingTimeline::finish(std::int64_t nowMs) {
    const std::int64_t t = advance(nowMs);
    if (isActive()) tickAt(t);
    if (!isRunning()) return recordedMs_;
    closeSpan(t);
    if (pausedSince_) {
        pausedTotalMs_ = sat::add(pausedTotalMs_, elapsed(t, *pausedSince_));
        pausedSince_.reset();
    }
    phase_ = RecordingPhase::finished;
    return recordedMs_;
}

std::int64_t RecordingTimeline::recordedMs(std::int64_t nowMs) const {
    std::int64_t recorded = recordedMs_;
    if (activeSince_) recorded = sat::add(recorded, elapsed(nowMs, *activeSince_));
    return std::min(plan_.stopAtMs, recorded);
}

std::int64_t RecordingTimeline::pausedMs(std::int64_t nowMs) const {
    if (!pausedSince_) return pausedTotalMs_;
    return sat::add(pausedTotalMs_, elapsed(nowMs, *pausedSince_));
}

// Counts down to the nominal length, not to the stop, so it stays 0 throughout the bonus.
std::int64_t RecordingTimeline::timeLeftMs(std::int64_t nowMs) const {
    return std::max<std::int64_t>(sat::sub(plan_.nominalMs, recordedMs(nowMs)), 0);
}

// Nominal 60000, stop 90000 and 70000 recorded give 20000. Before the nominal length, or in a plan
// without a bonus, there is nothing to report.
std::optional<std::int64_t> RecordingTimeline::bonusLeftMs(std::int64_t nowMs) const {
    const std::int64_t recorded = recordedMs(nowMs);
    if (recorded < plan_.nominalMs || sat::sub(plan_.stopAtMs, plan_.nominalMs) <= 0) {
        return std::nullopt;
    }
    return std::max<std::int64_t>(sat::sub(plan_.stopAtMs, recorded), 0);
}

// Can reach 0 while the clip is still paused; the next tick or resume is what finishes it.
std::optional<std::int64_t> RecordingTimeline::pauseRemainingMs(std::int64_t nowMs) const {
    if (!pausedSince_) return std::nullopt;
    return std::max<std::int64_t>(sat::sub(pauseLimitMs_, elapsed(nowMs, *pausedSince_)), 0);
}

bool RecordingTimeline::canFinish(std::int64_t nowMs) const {
    return RecordingLimits::canFinish(isRunning(), recordedMs(nowMs), plan_.nominalMs);
}

bool RecordingTimeline::offersPause(bool onboarding, std::int64_t nowMs) const {
    return RecordingLimits::offersPause(onboarding, canFinish(nowMs));
}

}  // namespace tolvane
