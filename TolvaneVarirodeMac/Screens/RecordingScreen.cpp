/*
 * Works out what the recording screen shows from a copy of the flow's state and a given time.
 * Input::from takes the copy; make derives a few conditions from it first, then uses them for the
 * status line, clocks, buttons and stop dialog, so these parts agree with each other. Timeline and
 * session are both optional, and whatever depends on a missing one is left out or blank. The
 * notice mapping at the end also serves the ready screen.
 */
#include "TolvaneVarirodeMac/Screens/RecordingScreen.hpp"

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

namespace {

std::string duration(std::int64_t ms) { return RecordingPolicy::formatDuration(ms); }

// Below this the pause countdown turns red (the last 30 s of the allowance).
constexpr std::int64_t pauseWarningMs = 30'000;

}  // namespace

RecordingScreen::Input RecordingScreen::Input::from(const RecorderFlow& flow) {
    Input input;
    input.stage = flow.stage();
    input.timeline = flow.timeline();
    if (flow.game()) input.gameName = flow.game()->name;
    input.banner = flow.banner();
    input.pauseKind = flow.pauseKind();
    input.resumePending = flow.isWaitingForResumeFocus();
    input.session = flow.session();
    input.creditedMs = flow.creditedMs();
    return input;
}

// The caller supplies the time, and every clock and condition uses that same value, so one call
// cannot mix two moments.
RecordingScreen RecordingScreen::make(const Input& in, std::int64_t now) {
    RecordingScreen screen;
    const bool stopping = in.stage == FlowStage::stopping;
    const bool paused = in.timeline && in.timeline->isPaused();
    const bool canFinish =
        in.stage == FlowStage::recording && in.timeline && in.timeline->canFinish(now);
    // The stage is already recording but the timeline is still idle, so the status says
    // "preparing" rather than "recording".
    const bool waitingForFirstFrame = in.stage == FlowStage::recording && in.timeline &&
                                      in.timeline->phase() == RecordingPhase::idle;
    // In an onboarding session the pause button goes away once the recording can be finished;
    // other sessions keep it while the timeline runs.
    const bool offersPause = in.stage == FlowStage::recording && in.timeline && in.session &&
                             in.timeline->isRunning() &&
                             !(in.session->isOnboarding && in.timeline->canFinish(now));

    screen.dotRed = !(stopping || paused);
    // The order matters: stopping wins over everything, even a paused timeline, and the pause kind
    // is looked at only when the timeline is paused.
    if (stopping) {
        screen.status = ScreenText::of("rec.finalizing");
    } else if (waitingForFirstFrame) {
        screen.status = ScreenText::of("rec.preparing");
    } else if (!paused) {
        screen.status = ScreenText::of("rec.recording");
    } else if (in.pauseKind == PauseKind::automatic) {
        screen.status = ScreenText::of("rec.pausedAuto");
    } else {
        screen.status = ScreenText::of("rec.paused");
    }
    screen.gameName = in.gameName;

    if (in.timeline) {
        const RecordingTimeline& t = *in.timeline;
        Clocks clocks;
        clocks.recorded = ScreenText::of("rec.recorded", duration(t.recordedMs(now)));
        // While the timeline reports a bonus, its remaining time takes the place of the normal
        // time left, so only one of the two is shown.
        if (const auto bonus = t.bonusLeftMs(now)) {
            clocks.left = ScreenText::of("rec.bonusLeft", duration(*bonus));
        } else {
            clocks.left = ScreenText::of("rec.timeLeft", duration(t.timeLeftMs(now)));
        }
        if (const auto pause = t.pauseRemainingMs(now)) {
            clocks.pauseLeft = ScreenText::of("rec.pauseLeft", duration(*pause));
            // The comparison is strict: 30,000 ms left is not red yet, 29,999 ms is.
            clocks.pauseLeftRed = *pause < pauseWarningMs;
        }
        screen.clocks = clocks;
    }
    // The rule appears only during a pause, and its limit comes from the session rather than the
    // timeline.
    if (paused && in.session) {
        screen.pauseRule = ScreenText::of("brief.pause", duration(in.session->pauseLimitMs()));
    }
    if (in.banner) screen.notice = text(*in.banner);

    screen.spinner = stopping;
    // While stopping, neither button is set and only the spinner shows, so a second stop cannot be
    // started from here.
    if (!stopping) {
        if (offersPause) {
            // During an automatic pause the button sends PausePressed, not ResumePressed: it keeps
            // the pause instead of ending it.
            if (paused && in.pauseKind == PauseKind::automatic) {
                screen.pauseButton =
                    PauseButton{ScreenText::of("rec.keepPause"), true, flow_event::PausePressed{}};
            } else if (paused) {
                // The resume button stays visible but disabled while a resume is already waiting
                // for focus, so it cannot be pressed twice.
                screen.pauseButton = PauseButton{ScreenText::of("rec.resume"), !in.resumePending,
                                                 flow_event::ResumePressed{}};
            } else {
                screen.pauseButton =
                    PauseButton{ScreenText::of("rec.pause"), true, flow_event::PausePressed{}};
            }
        }
        screen.stopButton = ScreenText::of(canFinish ? "rec.finish" : "rec.stop");
    }

    // Filled on every call, whether or not the dialog is open. It uses the same canFinish as the
    // stop button, so the button and the dialog give the same choice.
    screen.confirmation.title = ScreenText::of(canFinish ? "stop.titleFinish" : "stop.title");
    screen.confirmation.confirm = ScreenText::of(canFinish ? "rec.finish" : "stop.confirm");
    screen.confirmation.cancel = ScreenText::of("stop.cancel");
    if (!in.timeline || !in.session) {
        screen.confirmation.message = ScreenText::plain("");
    } else if (canFinish) {
        screen.confirmation.message = ScreenText::of("stop.messageDone");
    } else {
        // Sets the time recorded so far against the session's planned length, which is worked out
        // with the credited time.
        screen.confirmation.message =
            ScreenText::of("stop.messageEarly", duration(in.timeline->recordedMs(now)),
                           duration(in.session->plan(in.creditedMs).nominalMs));
    }
    return screen;
}

// Covers only the notices worded here. Any other kind falls through to an empty text, which
// ReadyScreen::make takes as its cue to use the shared wording, so a new kind without a case here
// comes out blank on this screen.
ScreenText RecordingScreen::text(const FlowNotice& notice) {
    using namespace flow_notice;
    if (const auto* bonus = std::get_if<Bonus>(&notice)) {
        return ScreenText::of("notice.bonusLeft", bonus->minutesLeft);
    }
    if (std::holds_alternative<GameGone>(notice)) return ScreenText::of("notice.gameGone");
    if (std::holds_alternative<NotEnoughSpace>(notice)) {
        return ScreenText::of("notice.notEnoughSpace");
    }
    if (std::holds_alternative<StartFailed>(notice)) return ScreenText::of("notice.startFailed");
    if (std::holds_alternative<ResumeFocusTimedOut>(notice)) {
        return ScreenText::of("notice.resumeFocusTimedOut");
    }
    if (std::holds_alternative<WarningBeforeRequired>(notice)) {
        return ScreenText::of("notice.warnMinute");
    }
    return ScreenText::plain("");
}

}  // namespace tolvane
