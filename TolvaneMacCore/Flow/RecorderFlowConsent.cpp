// The consent screen, the orientation guide and the briefing.
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

namespace {
using Kind = GuideScreen::Stage::Kind;
}

// --- Consent ----------------------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::ConsentToggled& e, std::int64_t) {
    // Ticks stay frozen while a confirmation or a refresh is running: ConfirmConsent went out with
    // the ticks as they stood, and a refresh may bring other documents than the ones being ticked.
    if (stage_ != FlowStage::consent || isConfirmingConsent_ || isRefreshing_) return {};
    if (!session_ || !session_->consent) return {};
    consentTicks_.set(e.id, e.ticked, *session_->consent);
    // A new tick answers only the "incomplete" notice. Another banner, such as ConsentOutdated,
    // stays until its own cause is dealt with.
    if (banner_ == FlowNotice{flow_notice::ConsentIncomplete{}}) banner_.reset();
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::ConsentSubmitted&, std::int64_t) {
    if (stage_ != FlowStage::consent || isConfirmingConsent_ || isRefreshing_) return {};
    if (!session_ || !session_->consent) return {};
    const ConsentRequest& request = *session_->consent;
    // Submitting with a tick missing sends nothing and leaves isConfirmingConsent_ false, so the
    // participant can complete the ticks and submit again.
    if (!consentTicks_.allTicked(request)) {
        banner_ = flow_notice::ConsentIncomplete{};
        return {};
    }
    // Held until ConsentConfirmed or ConsentFailed arrives, or the session is cleared. Meanwhile
    // toggles and further submits are dropped, and Back refuses to leave the session.
    isConfirmingConsent_ = true;
    banner_.reset();
    return {flow_effect::ConfirmConsent{consentTicks_.ticked, request.contextKey}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::ConsentConfirmed& e, std::int64_t) {
    // clearSession lowers this flag too, so an answer that arrives after its session was dropped
    // changes nothing.
    if (!isConfirmingConsent_) return {};
    isConfirmingConsent_ = false;
    const SessionParameters& fresh = e.session;
    // The flag is already down here: an answer for another participation ends the wait, but its
    // session is not adopted.
    if (!session_ || session_->participationId != fresh.participationId) return {};

    // Must run before the assignment below, while session_ still holds the old parameters that
    // fresh can be compared with.
    forgetGuideMarkIfScopeChanged(fresh);
    session_ = fresh;
    // A session without a platform count leaves the credited time as it was instead of resetting
    // it to zero.
    if (fresh.acceptedActiveMs) creditedMs_ = *fresh.acceptedActiveMs;
    consentTicks_.sync(fresh.consent);
    banner_.reset();

    const FlowStage next = stageFor(fresh);
    // The platform still asks for consent: it did not take this one.
    if (next == FlowStage::consent) banner_ = flow_notice::RequestFailed{};
    // Permissions may have been lost while the confirmation ran. Then the permissions screen stays
    // up and only the stage behind it moves on. A flow that is at neither place keeps its stage.
    if (stage_ == FlowStage::consent) {
        stage_ = next;
    } else if (stage_ == FlowStage::permissions && resumeStage_ == FlowStage::consent) {
        resumeStage_ = next;
    }
    // A plain assignment, so an earlier due mark is withdrawn when the session does not land on
    // holding. If holding is parked behind the permissions stage, sendIfDue does nothing now and
    // applyPermissions calls it again later.
    autoSendDue_ = next == FlowStage::holding && fresh.deliveryPending;
    return sendIfDue();
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::ConsentFailed& e, std::int64_t) {
    if (!isConfirmingConsent_) return {};
    isConfirmingConsent_ = false;
    // With the consent screen no longer held there is nowhere to show a notice, so only a required
    // update is passed on.
    if (heldStage() != FlowStage::consent) {
        if (const auto* upgrade = std::get_if<PlatformError::UpgradeRequired>(&e.error.value())) {
            return {flow_effect::RequireUpdate{upgrade->minimumVersion}};
        }
        return {};
    }
    if (e.error.is<PlatformError::ConsentOutdated>()) {
        // The documents changed under the participant: forget the ticks and
        // fetch the new documents, keeping the notice through that refresh.
        consentTicks_.sync(std::nullopt);
        banner_ = flow_notice::ConsentOutdated{};
        // SessionRefreshed normally clears the banner. This mark makes it put the notice back if
        // the fresh session still needs consent.
        keepConsentNotice_ = true;
        // A refresh already under way will bring the new documents, so its answer serves this case
        // too and no second request is sent.
        if (isRefreshing_) return {};
        isRefreshing_ = true;
        return {flow_effect::RefreshSession{}};
    }
    // The banner has to be set before endHeldSession, which carries it across the clearing of the
    // session.
    banner_ = notice(e.error);
    if (e.error.endsTheHeldSession()) return endHeldSession(e.error);
    return {};
}

// --- Briefing ---------------------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::BriefingAccepted&, std::int64_t) {
    if (stage_ != FlowStage::briefing) return {};
    if (session_ && session_->hasInstallStep()) {
        // The install stage relies on a step being set: Back, for one, leaves that stage only from
        // ready or installed.
        installStep_ = InstallStep::ready;
        stage_ = FlowStage::install;
    } else {
        stage_ = FlowStage::chooseGame;
    }
    return {};
}

// --- Guide ------------------------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideWatchPressed&, std::int64_t) {
    if (stage_ != FlowStage::guide) return {};
    const auto key = guideKey(session_);
    if (!key) return {};
    const auto attempt = guideScreen_.watch(*key);
    if (!attempt) return {};
    // The video of this key already on disk plays at once.
    if (guideScreen_.stage().kind != Kind::downloading) return {};
    // Marked when the download is requested, not when it completes, so that leaving halfway also
    // releases whatever part has reached the disk.
    guideFileMayExist_ = true;
    return {flow_effect::DownloadGuide{*attempt}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideWatchAgainPressed&, std::int64_t) {
    if (stage_ != FlowStage::guide) return {};
    const auto attempt = guideScreen_.watchAgain();
    // An attempt that can play straight away needs no effect; only the downloading stage asks for
    // a file.
    if (!attempt || guideScreen_.stage().kind != Kind::downloading) return {};
    guideFileMayExist_ = true;
    return {flow_effect::DownloadGuide{*attempt}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideContinuePressed&, std::int64_t) {
    if (stage_ != FlowStage::guide || !guideScreen_.canContinue()) return {};
    if (!session_ || !session_->guide) return {};
    // The attempt must belong to the guide the session names now. Without an attempt attemptKey
    // stays empty and cannot match a session key, so an unwatched or replaced video does not lead
    // on to the briefing.
    std::optional<std::string> attemptKey;
    if (guideScreen_.attempt()) attemptKey = guideScreen_.attempt()->key;
    if (attemptKey != guideKey(session_)) return {};

    // The mark holds the video's hash, not just a yes, and SessionRefreshed clears it when the
    // guide key changes.
    guideDoneSha_ = session_->guide->sha256;
    guideScreen_ = GuideScreen{};
    stage_ = FlowStage::briefing;
    // The flag goes down together with the release, so dropEffects does not release the same file
    // again later.
    if (!guideFileMayExist_) return {};
    guideFileMayExist_ = false;
    return {flow_effect::ReleaseGuide{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideDownloaded& e, std::int64_t) {
    // Uses the held stage because a download goes on behind the permissions screen and its result
    // must not be lost.
    if (heldStage() == FlowStage::guide) guideScreen_.downloaded(e.attempt);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideDownloadFailed& e, std::int64_t) {
    if (heldStage() == FlowStage::guide) guideScreen_.downloadFailed(e.attempt);
    return {};
}

// The video link went stale: refresh the session without moving the screen.
RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideRefreshRequested& e, std::int64_t) {
    if (heldStage() != FlowStage::guide || !isCurrentGuideAttempt(e.attempt) || isRefreshing_) {
        return {};
    }
    // Shares the flag with the other refreshes, so SessionRefreshed and RefreshFailed accept this
    // answer in the same way.
    isRefreshing_ = true;
    banner_.reset();
    return {flow_effect::RefreshSession{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideEnded& e, std::int64_t) {
    if (stage_ == FlowStage::guide) guideScreen_.ended(e.attempt);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuidePlaybackFailed& e, std::int64_t) {
    if (stage_ != FlowStage::guide || !isCurrentGuideAttempt(e.attempt)) return {};
    // Read before playbackFailed changes the stage. A repeated report then finds a stage other
    // than playing and does not release the file twice.
    const bool wasPlaying = guideScreen_.stage().kind == Kind::playing;
    guideScreen_.playbackFailed(e.attempt);
    // Only a playback that failed just now drops the file.
    if (!wasPlaying ||
        guideScreen_.stage() != GuideScreen::Stage::failed(GuideScreen::Failure::playback)) {
        return {};
    }
    guideScreen_.fileRemoved();
    guideFileMayExist_ = false;
    return {flow_effect::ReleaseGuide{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideTampered& e, std::int64_t) {
    if (stage_ == FlowStage::guide && isCurrentGuideAttempt(e.attempt)) {
        guideScreen_.tampered(e.attempt);
    }
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuidePaneLeft& e, std::int64_t) {
    // Does not look at stage_, so a playing video is also told about the loss of its pane when the
    // permissions screen has taken its place.
    if (isCurrentGuideAttempt(e.attempt) && guideScreen_.stage().kind == Kind::playing) {
        guideScreen_.leftApp(e.attempt);
    }
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::GuideTicked& e, std::int64_t) {
    if (stage_ == FlowStage::guide) guideScreen_.set(e.tick, e.ticked);
    return {};
}

}  // namespace tolvane
