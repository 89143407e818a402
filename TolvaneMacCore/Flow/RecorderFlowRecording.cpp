// The running recording: its clock, pauses, every way it stops, the sealed
// file and the summary that follows.
#include <algorithm>

#include "TolvaneMacCore/Base/Saturating.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

namespace {

constexpr std::int64_t msPerMinute = 60'000;

// Whole minutes left, rounded up; 1 once nothing is left.
std::int64_t minutesLeft(std::int64_t remainingMs) {
    if (remainingMs <= 0) return 1;
    // The remainder decides on rounding up: 60,000 ms gives 1, 60,001 ms gives 2. Adding 59,999
    // before dividing would give the same minutes but could overflow near the top of the range.
    return remainingMs / msPerMinute + (remainingMs % msPerMinute != 0 ? 1 : 0);
}

// One failed condition is enough: a clip without errors but with 0 bytes is not clean, and finish
// then turns a completing reason into writerError.
bool isCleanFile(const FinishedClip& clip) {
    return !clip.hadErrors && clip.hasVideo && clip.fileBytes > 0 && !clip.filePath.empty();
}

}  // namespace

// --- Clock signals ----------------------------------------------------------

RecorderFlow::Effects RecorderFlow::handle(const RecordingTimeline::Signals& signals,
                                           std::int64_t nowMs) {
    Effects effects;
    // Signals are applied in order, so the last banner wins. Two limits in one batch still give a
    // single StopCapture, because beginStop returns nothing once the stage is stopping.
    for (const auto& signal : signals) {
        std::visit(
            [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, TimelineSignal::WarningBeforeRequired>) {
                    banner_ = flow_notice::WarningBeforeRequired{};
                } else if constexpr (std::is_same_v<S, TimelineSignal::BonusStarted> ||
                                     std::is_same_v<S, TimelineSignal::BonusReminder>) {
                    banner_ = flow_notice::Bonus{minutesLeft(s.remainingMs)};
                } else if constexpr (std::is_same_v<S, TimelineSignal::TimeLimitReached>) {
                    for (auto& e : beginStop(StopReason::timeLimit, nowMs)) effects.push_back(e);
                } else if constexpr (std::is_same_v<S, TimelineSignal::PauseLimitReached>) {
                    for (auto& e : beginStop(StopReason::pauseTimeout, nowMs)) effects.push_back(e);
                }
            },
            signal.value);
    }
    return effects;
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::FirstFrame& e, std::int64_t) {
    // Only an idle timeline is started, so a repeated first-frame report cannot restart a running
    // clock.
    if (stage_ == FlowStage::recording && timeline_ && timeline_->phase() == RecordingPhase::idle) {
        timeline_->start(e.atMs);
    } else if (stage_ == FlowStage::starting) {
        // The first report wins; captureStarted replays it.
        if (!earlyFirstFrameMs_) earlyFirstFrameMs_ = e.atMs;
    }
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::Tick&, std::int64_t nowMs) {
    if (stage_ != FlowStage::recording || !timeline_) return {};
    // Comes before the clock signals, so a notice they raise replaces the timeout notice and not
    // the other way round.
    expireResumeRequest(nowMs);
    if (timeline_->phase() == RecordingPhase::idle) {
        // Without a first frame the clock would stay idle and no limit could ever end the
        // recording. Exactly firstFrameTimeoutMs after the start already counts as a stream error.
        if (saturating::sub(nowMs, captureStartedAtMs_) < firstFrameTimeoutMs) return {};
        return beginStop(StopReason::streamError, nowMs);
    }
    return handle(timeline_->tick(nowMs), nowMs);
}

// --- Pauses -----------------------------------------------------------------

RecorderFlow::Effects RecorderFlow::pauseCore(PauseKind kind, std::int64_t nowMs) {
    if (!timeline_) return {};
    // Pausing also brings the clock up to nowMs, which can itself reach a limit. That is why the
    // result is checked before a PauseCapture is sent.
    const auto signals = timeline_->pause(nowMs);
    if (!timeline_->isPaused()) return handle(signals, nowMs);  // the tick ended the clip
    pauseKind_ = kind;
    Effects effects{flow_effect::PauseCapture{}};
    // PauseCapture stands first, so a stop raised by the same signals follows it.
    for (auto& e : handle(signals, nowMs)) effects.push_back(e);
    return effects;
}

RecorderFlow::Effects RecorderFlow::resumeCore(std::int64_t nowMs) {
    // Dropped whatever the outcome, since this call is the answer to a pending resume request.
    resumeDeadlineMs_.reset();
    if (!timeline_) return {};
    const auto signals = timeline_->resume(nowMs);
    // A pause that outlasted its limit ends the clip instead.
    if (timeline_->isPaused() || timeline_->isFinished()) return handle(signals, nowMs);
    // Cleared only after the clock really resumed; if the clip ends instead, beginStop clears it.
    pauseKind_.reset();
    Effects effects{flow_effect::ResumeCapture{}};
    for (auto& e : handle(signals, nowMs)) effects.push_back(e);
    return effects;
}

void RecorderFlow::expireResumeRequest(std::int64_t nowMs) {
    // The deadline itself is already too late: with a deadline of 5,000, a nowMs of 5,000 expires
    // the request. pauseKind_ stays manual, so ResumePressed can ask again.
    if (resumeDeadlineMs_ && nowMs >= *resumeDeadlineMs_) {
        resumeDeadlineMs_.reset();
        banner_ = flow_notice::ResumeFocusTimedOut{};
    }
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GameFocus& e, std::int64_t nowMs) {
    if (stage_ != FlowStage::recording || !timeline_) return {};
    // Must precede the focus check. Otherwise a game brought forward after the deadline would
    // still resume a manual pause.
    expireResumeRequest(nowMs);
    if (e.frontmost) {
        // An automatic pause ends when the game returns to the front. A manual one needs a pending
        // request from ResumePressed, so merely looking at the game does not restart the
        // recording.
        if (timeline_->isPaused() &&
            (pauseKind_ == PauseKind::automatic || resumeDeadlineMs_.has_value())) {
            return resumeCore(nowMs);
        }
        return {};
    }
    // An idle or already paused clock has nothing to pause, so a manual pause is not turned into
    // an automatic one when focus is lost.
    if (timeline_->isActive()) return pauseCore(PauseKind::automatic, nowMs);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::PausePressed&, std::int64_t nowMs) {
    // timeline_ is used below without a test of its own, so offersPause must be false whenever
    // there is no timeline.
    if (!offersPause(nowMs)) return {};
    if (timeline_->isPaused()) {
        // The capture is already paused, so no effect is needed. The change of kind keeps a
        // returning focus from resuming it.
        if (pauseKind_ == PauseKind::automatic) pauseKind_ = PauseKind::manual;
        return {};
    }
    return pauseCore(PauseKind::manual, nowMs);
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::ResumePressed&, std::int64_t nowMs) {
    // Only a manual pause can be resumed by hand, and a second press while a request is pending
    // does not extend its deadline.
    if (!offersPause(nowMs) || !timeline_->isPaused() || pauseKind_ != PauseKind::manual ||
        resumeDeadlineMs_) {
        return {};
    }
    // The pause budget is used up: resume at once, which ends the clip.
    if (timeline_->pauseRemainingMs(nowMs) == std::optional<std::int64_t>(0)) {
        return resumeCore(nowMs);
    }
    if (banner_ == FlowNotice{flow_notice::ResumeFocusTimedOut{}}) banner_.reset();
    // Nothing resumes yet. The game is asked to the front, and GameFocus calls resumeCore when it
    // gets there in time; otherwise expireResumeRequest withdraws the request.
    resumeDeadlineMs_ = saturating::add(nowMs, resumeFocusTimeoutMs);
    return {flow_effect::BringGameToFront{}};
}

// --- Stopping ---------------------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::StopConfirmed&, std::int64_t nowMs) {
    if (stage_ != FlowStage::recording) return {};
    // A stop made once canFinish holds is recorded with the same reason as the clock reaching its
    // limit; an earlier one counts as userStop.
    return beginStop(canFinish(nowMs) ? StopReason::timeLimit : StopReason::userStop, nowMs);
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CaptureAutoStopped& e,
                                       std::int64_t nowMs) {
    if (stage_ == FlowStage::recording) return beginStop(e.reason, nowMs);
    // There is no running recording to stop yet, so the reason is kept for later. The first one
    // wins, and QuitRequested uses the same slot under the same rule.
    if (stage_ == FlowStage::starting && !earlyAutoStop_) earlyAutoStop_ = e.reason;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::QuitRequested&, std::int64_t nowMs) {
    if (stage_ == FlowStage::recording) return beginStop(StopReason::processInterrupted, nowMs);
    if (stage_ == FlowStage::starting && !earlyAutoStop_) {
        earlyAutoStop_ = StopReason::processInterrupted;
    }
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CaptureFinished& e, std::int64_t) {
    if (stage_ != FlowStage::stopping) return {};
    return finish(e.clip);
}

RecorderFlow::Effects RecorderFlow::finish(const FinishedClip& clip) {
    StopReason reason = stopReason_.value_or(StopReason::userStop);
    // When the platform reports accepted time, its figure rules and nothing is added here. With
    // 600,000 ms credited and a completed clip of 300,000 ms, the total becomes 900,000 without a
    // platform count, but stays 600,000 with one until DeliveryCredit arrives.
    const bool platformCounts = session_ && session_->acceptedActiveMs.has_value();
    if (stop_reason::isCompletion(reason) && !isCleanFile(clip)) {
        // A completion without a clean file is neither credited nor sent.
        reason = StopReason::writerError;
    } else if (stop_reason::isCompletion(reason) && !platformCounts) {
        creditedMs_ = saturating::add(creditedMs_, clip.durationMs);
    }
    // Written back because the reason may have become writerError, and ContinueRecording reads it
    // later.
    stopReason_ = reason;
    const bool completion = stop_reason::isCompletion(reason);

    // Has to be built before timeline_ is reset. The paused time is the larger of the clip's own
    // figure and the clock's.
    summary_ = SessionSummary{
        clip.durationMs,
        std::max(clip.pausedMs, timeline_ ? timeline_->pausedTotalMs() : 0),
        clip.filePath,
        clip.fileBytes,
        reason,
        creditedMs_,
        session_ ? session_->requiredMs : 0,
        game_ ? game_->name : std::string(),
    };
    timeline_.reset();
    banner_.reset();
    // Set before the stage changes, because the gate may park the summary. sendIfDue below then
    // does nothing, and applyPermissions sends once the permissions are back.
    autoSendDue_ = completion && platformCounts;
    enterThroughGate(FlowStage::summary);

    Effects effects;
    // The copy goes only if the platform counts the time and the stop does not keep the game for
    // another clip. ContinueRecording repeats this condition in reverse, so change both together.
    if (deliversGame() && platformCounts && !stop_reason::keepsGameForContinuation(reason)) {
        effects.push_back(flow_effect::ReleaseGame{});
    }
    for (auto& e : sendIfDue()) effects.push_back(e);
    return effects;
}

// --- After the summary ------------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::DeliveryCredit& e, std::int64_t) {
    // Goes by the held stage, so credit is also taken in while the summary is parked behind the
    // permissions screen.
    if (heldStage() != FlowStage::summary || !session_ || !session_->acceptedActiveMs) return {};
    // Replaces the total instead of adding to it, and a negative figure becomes 0. The shown
    // summary is updated too, as it carries its own number.
    creditedMs_ = std::max<std::int64_t>(e.acceptedActiveMs, 0);
    if (summary_) summary_->creditedMs = creditedMs_;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::ContinueRecording&, std::int64_t) {
    if (stage_ != FlowStage::summary || !summary_ || !summary_->canContinue()) return {};
    // Saved before the resets below, because copyKept still depends on it.
    const std::optional<StopReason> lastReason = stopReason_;
    autoSendDue_ = false;
    summary_.reset();
    stopReason_.reset();
    timeline_.reset();
    banner_.reset();
    if (deliversGame()) {
        game_.reset();
        // finish released the copy unless the platform does not count the
        // time itself or the stop keeps the game for another clip.
        const bool copyKept = !session_ || !session_->acceptedActiveMs ||
                              (lastReason && stop_reason::keepsGameForContinuation(*lastReason));
        // If finish released the copy, the step goes back to ready and the game is installed
        // again; a kept copy is offered as installed.
        installStep_ = copyKept ? InstallStep::installed : InstallStep::ready;
        stage_ = FlowStage::install;
    } else {
        // A game that is not delivered is still selected, so the next clip can start from the
        // ready screen. creditedMs_ is left alone, and the time goes on adding up over the clips.
        stage_ = game_ ? FlowStage::ready : FlowStage::chooseGame;
    }
    return {};
}

}  // namespace tolvane
