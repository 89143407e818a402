// Install and launch of the game, the game choice, the countdown and the
// start of capture.
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

namespace {
// True while the banner explains a wrong platform or a replaced code. GameCleanupFailed then
// leaves that banner in place instead of covering it with its own notice.
bool hidesCleanupFailure(const std::optional<FlowNotice>& banner) {
    return banner && (std::holds_alternative<flow_notice::WrongPlatform>(*banner) ||
                      std::holds_alternative<flow_notice::CodeReplaced>(*banner));
}
}  // namespace

// --- Install and launch -----------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::InstallPressed&, std::int64_t) {
    // An install needs a held session, the ready step and no refresh in flight. Moving the step to
    // installing makes a second press a no-op, since it no longer finds ready.
    if (stage_ != FlowStage::install || installStep_ != InstallStep::ready || isRefreshing_ ||
        !session_) {
        return {};
    }
    installStep_ = InstallStep::installing;
    banner_.reset();
    if (session_->steam) return {flow_effect::ConfirmSteamInstall{}};
    return {flow_effect::InstallGame{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CancelInstallPressed&, std::int64_t) {
    // Only the effect is requested here. The step stays installing until InstallSucceeded or
    // InstallFailed arrives, and both of those handlers require it.
    if (installStep_ != InstallStep::installing) return {};
    return {flow_effect::CancelInstall{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::InstallSucceeded& e, std::int64_t nowMs) {
    if (installStep_ != InstallStep::installing) return {};
    // The two kinds of install part here: a Steam session goes on to choosing the game, while a
    // delivered package waits at the installed step for OpenGamePressed.
    const bool steam = session_ && session_->steam;
    if (!steam) {
        // The package is installed; the participant opens it from here.
        installStep_ = InstallStep::installed;
        banner_ = e.reportError ? notice(*e.reportError) : std::nullopt;
        // For a delivered package a report error does not undo the install: the step is already
        // installed and the error is shown as a banner. Only an error that ends the held session
        // goes further.
        if (e.reportError && e.reportError->endsTheHeldSession()) {
            return endHeldSession(e.reportError);
        }
        return {};
    }
    if (e.reportError) {
        // For Steam a failed report counts as a failed install. This has to run before
        // installStep_ is reset, because the InstallFailed handler ignores the event unless the
        // step is still installing.
        return on(flow_event::InstallFailed{GameFailure::platform(*e.reportError)}, nowMs);
    }
    installStep_.reset();
    setHeldStage(FlowStage::chooseGame);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::InstallFailed& e, std::int64_t) {
    if (installStep_ != InstallStep::installing) return {};
    // Every failure goes back to ready first, so the install can be pressed again once no refresh
    // is running.
    installStep_ = InstallStep::ready;
    switch (e.failure.kind) {
        case GameFailure::Kind::scopeChanged:
            // The platform's view changed under the install: look again once.
            banner_.reset();
            // With a refresh already under way no second one is requested. Otherwise the flag set
            // here also blocks InstallPressed while it stays set.
            if (isRefreshing_) return {};
            isRefreshing_ = true;
            return {flow_effect::RefreshSession{}};
        case GameFailure::Kind::platform: {
            // A platform failure that came without its error is treated as the general failed one.
            const PlatformError error = e.failure.platformError.value_or(PlatformError::failed());
            banner_ = notice(error);
            if (error.endsTheHeldSession()) return endHeldSession(error);
            return {};
        }
        default:
            banner_ = flow_notice::Game{e.failure};
            return {};
    }
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::OpenGamePressed&, std::int64_t) {
    if (stage_ != FlowStage::install || installStep_ != InstallStep::installed) return {};
    installStep_ = InstallStep::launching;
    banner_.reset();
    return {flow_effect::LaunchGame{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GameLaunched& e, std::int64_t) {
    if (installStep_ != InstallStep::launching) return {};
    // The step returns from launching to installed, so the same copy can be opened again if the
    // flow comes back to the install stage, as it does when capture fails with gameGone.
    installStep_ = InstallStep::installed;
    game_ = e.game;
    banner_.reset();
    setHeldStage(FlowStage::ready);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::LaunchFailed& e, std::int64_t) {
    if (installStep_ != InstallStep::launching) return {};
    installStep_ = InstallStep::installed;
    if (e.failure.kind == GameFailure::Kind::platform) {
        const PlatformError error = e.failure.platformError.value_or(PlatformError::failed());
        banner_ = notice(error);
        if (error.endsTheHeldSession()) return endHeldSession(error);
    } else {
        banner_ = flow_notice::Game{e.failure};
    }
    // The installed copy no longer matches what was verified: remove it so
    // that it is installed again.
    if (e.failure.kind == GameFailure::Kind::changedAfterVerification) {
        // This overrides the installed step set above: OpenGamePressed is refused from here until
        // another install has succeeded.
        installStep_ = InstallStep::ready;
        return {flow_effect::ReleaseGame{}};
    }
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GameStillRunning& e, std::int64_t) {
    // A game found running while the install stage waits to open it is adopted directly, so the
    // flow reaches ready without a LaunchGame effect.
    if (stage_ != FlowStage::install || installStep_ != InstallStep::installed) return {};
    game_ = e.game;
    banner_.reset();
    stage_ = FlowStage::ready;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GameCleanupFailed&, std::int64_t) {
    if (hidesCleanupFailure(banner_)) return {};
    banner_ = flow_notice::Game{GameFailure::of(GameFailure::Kind::cleanupFailed)};
    return {};
}

// --- Game choice and countdown ----------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::GameChosen& e, std::int64_t) {
    // A choice from the picker is refused when the session delivers its own game, since that one
    // comes from GameLaunched or GameStillRunning.
    if (stage_ != FlowStage::chooseGame || deliversGame()) return {};
    game_ = e.game;
    banner_.reset();
    stage_ = FlowStage::ready;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::StartPressed&, std::int64_t) {
    if (stage_ != FlowStage::ready || !game_ || !session_) return {};
    banner_.reset();
    // A configured countdown below 1 skips the countdown stage and starts at once.
    if (countdownSeconds_ < 1) return beginStarting();
    countdownLeft_ = countdownSeconds_;
    stage_ = FlowStage::countdown;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CountdownTick&, std::int64_t) {
    if (stage_ != FlowStage::countdown) return {};
    // With a countdown of 3, the ticks leave 2, 1 and 0, and the third one starts the capture.
    --countdownLeft_;
    if (countdownLeft_ <= 0) return beginStarting();
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CancelCountdown&, std::int64_t) {
    if (stage_ != FlowStage::countdown) return {};
    countdownLeft_ = 0;
    stage_ = FlowStage::ready;
    return {};
}

// --- Start of capture -------------------------------------------------------

RecorderFlow::Effects RecorderFlow::beginStarting() {
    if (!game_) return {};
    earlyFirstFrameMs_.reset();
    earlyAutoStop_.reset();
    countdownLeft_ = 0;
    deliveryFacts_.reset();
    deliveryError_.reset();
    stage_ = FlowStage::starting;
    // A session with an install step stays in starting until SessionVerified or
    // SessionVerificationFailed answers; others request capture straight away.
    if (session_ && session_->hasInstallStep()) {
        // Capture starts only once the platform confirms nothing changed.
        isVerifyingSession_ = true;
        return {flow_effect::VerifySession{}};
    }
    return {flow_effect::StartCapture{*game_}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SessionVerified& e, std::int64_t) {
    if (!isVerifyingSession_) return {};
    // The flag is cleared before the stage check, so an answer that arrives after the flow has
    // left starting is consumed without starting a capture.
    isVerifyingSession_ = false;
    if (stage_ != FlowStage::starting) return {};
    return continueAfterVerification(e.session);
}

RecorderFlow::Effects RecorderFlow::continueAfterVerification(const SessionParameters& fresh) {
    if (!session_ || !game_) return {};

    // A different participation means the held session is no longer the one the platform knows.
    // Nothing of the fresh session is taken over, and the flow goes back to the access code.
    if (fresh.participationId != session_->participationId) {
        earlyAutoStop_.reset();
        earlyFirstFrameMs_.reset();
        banner_ = flow_notice::SessionChanged{};
        enterThroughGate(FlowStage::accessCode);
        // The effects are collected while session_ still holds the old participation, before
        // clearSession() runs.
        Effects effects = dropEffects();
        clearSession();
        isRefreshing_ = false;
        banner_ = flow_notice::SessionChanged{};
        setHeldStage(FlowStage::accessCode);
        return effects;
    }

    // Every condition must hold for capture to start. One difference, such as a new recording
    // context or a guide that is needed again, leads to the re-entry path below.
    const bool unchanged = fresh.recordingContextId == session_->recordingContextId &&
                           fresh.readiness == SessionReadiness::ready && fresh.isInstalled &&
                           fresh.hasInstallStep() && fresh.delivery == session_->delivery &&
                           fresh.steam == session_->steam && !guideNeeded(fresh);
    if (unchanged) {
        forgetGuideMarkIfScopeChanged(fresh);
        session_ = fresh;
        if (fresh.acceptedActiveMs) creditedMs_ = *fresh.acceptedActiveMs;
        consentTicks_.sync(fresh.consent);
        return {flow_effect::StartCapture{*game_}};
    }

    // Something that matters changed: no recording against stale parameters.
    earlyAutoStop_.reset();
    earlyFirstFrameMs_.reset();
    // Collected before session_ and game_ are replaced, so it works on the state being dropped.
    Effects effects = dropEffects();
    forgetGuideMarkIfScopeChanged(fresh);
    session_ = fresh;
    consentTicks_.sync(fresh.consent);
    installStep_.reset();
    game_.reset();
    FlowStage next = stageFor(fresh);
    if (next == FlowStage::holding) {
        banner_.reset();
    } else if (next == FlowStage::consent) {
        banner_ = flow_notice::ConsentOutdated{};
    } else {
        banner_ = flow_notice::SessionChanged{};
    }
    // A session with an install step cannot go on from the briefing without its game, which was
    // reset above, so it enters at install with the step at ready.
    if (next == FlowStage::briefing && fresh.hasInstallStep()) {
        installStep_ = InstallStep::ready;
        next = FlowStage::install;
    }
    enterThroughGate(next);
    return effects;
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SessionVerificationFailed& e,
                                       std::int64_t) {
    if (!isVerifyingSession_) return {};
    isVerifyingSession_ = false;
    if (stage_ != FlowStage::starting) return {};
    earlyAutoStop_.reset();
    earlyFirstFrameMs_.reset();
    banner_ = notice(e.error);
    if (e.error.endsTheHeldSession()) {
        // An error that ends the session leads to the access code; any other one returns to ready
        // with the game still chosen, so Start can be pressed again.
        enterThroughGate(FlowStage::accessCode);
        return endHeldSession(e.error);
    }
    enterThroughGate(FlowStage::ready);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CaptureFailed& e, std::int64_t) {
    if (stage_ != FlowStage::starting) return {};
    isVerifyingSession_ = false;
    // Ready is the default, as the game is still there to record. Only gameGone forgets it and
    // goes back to where a game is obtained: install for a delivered game, the picker otherwise.
    FlowStage next = FlowStage::ready;
    switch (e.failure) {
        case StartFailure::gameGone:
            banner_ = flow_notice::GameGone{};
            game_.reset();
            if (deliversGame()) {
                installStep_ = InstallStep::installed;
                next = FlowStage::install;
            } else {
                next = FlowStage::chooseGame;
            }
            break;
        case StartFailure::notEnoughSpace:
            banner_ = flow_notice::NotEnoughSpace{};
            break;
        case StartFailure::other:
            banner_ = flow_notice::StartFailed{};
            break;
    }
    enterThroughGate(next);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CaptureStarted&, std::int64_t nowMs) {
    // A start reported while verification is still open is ignored, because no StartCapture has
    // been requested at that point.
    if (stage_ != FlowStage::starting || isVerifyingSession_) return {};
    const auto clipPlan = plan();
    if (!clipPlan) return {};
    timeline_ = RecordingTimeline(*clipPlan, session_->pauseLimitMs(),
                                  RecordingLimits::bonusReminderIntervalMs);
    captureStartedAtMs_ = nowMs;
    stage_ = FlowStage::recording;
    // A first frame can be reported before this event. Its time was kept aside and now starts the
    // timeline, which did not exist until a few lines above.
    if (earlyFirstFrameMs_) {
        timeline_->start(*earlyFirstFrameMs_);
        earlyFirstFrameMs_.reset();
    }
    // Stops that came in during the start are carried out now that the recording stage and
    // timeline are set. A pending permission gate takes precedence over an early automatic stop.
    if (gateAfterStop_) return beginStop(StopReason::permissionRevoked, nowMs);
    if (earlyAutoStop_) {
        const StopReason reason = *earlyAutoStop_;
        earlyAutoStop_.reset();
        return beginStop(reason, nowMs);
    }
    return {};
}

}  // namespace tolvane
