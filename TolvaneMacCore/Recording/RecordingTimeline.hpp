/*
 * Declares the phases of a clip, the signals its clock reports and the clock itself. The owner
 * builds a RecordingTimeline from a plan and two intervals, calls start once, then ticks it
 * regularly and calls pause, resume and finish as needed. Signals come back as return values, not
 * callbacks, and the one-time ones are not repeated, so a dropped result is lost. The const
 * queries can be asked between those calls without affecting what is signalled later.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "TolvaneMacCore/Recording/RecordingLimits.hpp"

namespace tolvane {

// Recording may move to paused and back or on to bonus, and bonus to bonusPaused and back; every
// running phase can end in finished, which has no way out. The order is also the index into the
// name table in the .cpp.
enum class RecordingPhase { idle, recording, paused, bonus, bonusPaused, finished };

namespace recording_phase {
std::string_view rawValue(RecordingPhase phase);
// The inverse of rawValue; the match is exact and case-sensitive, and any other text gives
// nothing.
std::optional<RecordingPhase> fromRawValue(std::string_view raw);
}  // namespace recording_phase

// What a timeline operation reports, in the order it happened.
struct TimelineSignal {
    // remainingMs is counted from the start of the current reminder interval, so it can be
    // somewhat more than bonusLeftMs at the same moment.
    struct BonusStarted {
        std::int64_t remainingMs = 0;
        friend bool operator==(const BonusStarted&, const BonusStarted&) = default;
    };
    struct BonusReminder {
        std::int64_t remainingMs = 0;
        friend bool operator==(const BonusReminder&, const BonusReminder&) = default;
    };
    // The signals without data still need their own operator==, since comparing the variant
    // compares the alternatives.
    struct Started {
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct WarningBeforeRequired {
        friend bool operator==(const WarningBeforeRequired&,
                               const WarningBeforeRequired&) = default;
    };
    struct TimeLimitReached {
        friend bool operator==(const TimeLimitReached&, const TimeLimitReached&) = default;
    };
    struct PauseLimitReached {
        friend bool operator==(const PauseLimitReached&, const PauseLimitReached&) = default;
    };
    using Value = std::variant<BonusStarted, BonusReminder, Started, WarningBeforeRequired,
                               TimeLimitReached, PauseLimitReached>;

    Value value;

    static TimelineSignal bonusStarted(std::int64_t remainingMs) {
        return {BonusStarted{remainingMs}};
    }
    static TimelineSignal bonusReminder(std::int64_t remainingMs) {
        return {BonusReminder{remainingMs}};
    }
    static TimelineSignal started() { return {Started{}}; }
    static TimelineSignal warningBeforeRequired() { return {WarningBeforeRequired{}}; }
    static TimelineSignal timeLimitReached() { return {TimeLimitReached{}}; }
    static TimelineSignal pauseLimitReached() { return {PauseLimitReached{}}; }

    friend bool operator==(const TimelineSignal&, const TimelineSignal&) = default;
};

// The clock of one clip. It keeps no clock of its own: every operation takes
// the caller's monotonic milliseconds, and a time earlier than one already
// seen counts as no elapsed time, so recorded and paused time never shrink.
class RecordingTimeline final {
public:
    using Signals = std::vector<TimelineSignal>;

    // Values are taken unchecked. A pause limit of 0 or less ends the clip at the first tick or
    // resume after a pause, and a reminder interval of 0 or less turns reminders off.
    RecordingTimeline(RecordingLimits::ClipPlan plan, std::int64_t pauseLimitMs,
                      std::int64_t reminderIntervalMs)
        : plan_(plan), pauseLimitMs_(pauseLimitMs), reminderIntervalMs_(reminderIntervalMs) {}

    Signals start(std::int64_t nowMs);
    Signals tick(std::int64_t nowMs);
    // Ignored unless the clip is active, so a second pause neither restarts the span nor raises
    // the count.
    Signals pause(std::int64_t nowMs);
    Signals resume(std::int64_t nowMs);
    // Ends the clip and returns the recorded milliseconds.
    std::int64_t finish(std::int64_t nowMs);

    // Queries change nothing and use `nowMs` as given.
    std::int64_t recordedMs(std::int64_t nowMs) const;
    std::int64_t pausedMs(std::int64_t nowMs) const;
    std::int64_t timeLeftMs(std::int64_t nowMs) const;
    std::optional<std::int64_t> bonusLeftMs(std::int64_t nowMs) const;
    std::optional<std::int64_t> pauseRemainingMs(std::int64_t nowMs) const;
    bool canFinish(std::int64_t nowMs) const;
    bool offersPause(bool onboarding, std::int64_t nowMs) const;

    // Exactly the phases in which activeSince_ is set and recorded time grows.
    bool isActive() const {
        return phase_ == RecordingPhase::recording || phase_ == RecordingPhase::bonus;
    }
    // Paused clips count as running: they can still be resumed or finished.
    bool isRunning() const {
        return phase_ != RecordingPhase::idle && phase_ != RecordingPhase::finished;
    }
    bool isPaused() const {
        return phase_ == RecordingPhase::paused || phase_ == RecordingPhase::bonusPaused;
    }
    // Follows the phase, which changes on a tick, so bonusLeftMs can give a value slightly before
    // this turns true.
    bool inBonus() const {
        return phase_ == RecordingPhase::bonus || phase_ == RecordingPhase::bonusPaused;
    }
    bool isFinished() const { return phase_ == RecordingPhase::finished; }

    const RecordingLimits::ClipPlan& plan() const { return plan_; }
    std::int64_t pauseLimitMs() const { return pauseLimitMs_; }
    std::int64_t reminderIntervalMs() const { return reminderIntervalMs_; }
    RecordingPhase phase() const { return phase_; }
    // Closed pauses only; pausedMs also adds the one in progress.
    std::int64_t pausedTotalMs() const { return pausedTotalMs_; }
    int pauseCount() const { return pauseCount_; }

    // Compares the whole state, including the last time seen, so two clocks ticked to different
    // times are unequal.
    friend bool operator==(const RecordingTimeline&, const RecordingTimeline&) = default;

private:
    std::int64_t advance(std::int64_t nowMs);
    Signals tickAt(std::int64_t t);
    void closeSpan(std::int64_t t);

    RecordingLimits::ClipPlan plan_;
    std::int64_t pauseLimitMs_;
    std::int64_t reminderIntervalMs_;
    RecordingPhase phase_ = RecordingPhase::idle;
    // Closed spans only, and at most plan_.stopAtMs.
    std::int64_t recordedMs_ = 0;
    // At most one of activeSince_ and pausedSince_ is set; neither is when idle or finished.
    std::optional<std::int64_t> activeSince_;
    std::optional<std::int64_t> pausedSince_;
    std::int64_t lastNow_ = 0;
    bool warningSent_ = false;
    bool bonusNoticeSent_ = false;
    // The highest interval index announced, not a count; -1 until the bonus has been announced.
    std::int64_t remindersSent_ = -1;
    std::int64_t pausedTotalMs_ = 0;
    // Stays at INT_MAX instead of overflowing.
    int pauseCount_ = 0;
};

}  // namespace tolvane
