// Shared steps of the reducer, the permission gate, and entering and leaving
// a session.
#include <algorithm>

#include "TolvaneCore/Enrollment/AccessCode.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

namespace {

// Compares whole effects with ==. SessionRefreshed needs this because dropEffects and its two
// guide steps can each ask for the same ReleaseGuide.
void appendOnce(FlowEffects& effects, const FlowEffect& effect) {
    if (std::find(effects.begin(), effects.end(), effect) == effects.end()) {
        effects.push_back(effect);
    }
}

void append(FlowEffects& effects, FlowEffects more) {
    effects.insert(effects.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
}

}  // namespace

// --- Held stage and parking -------------------------------------------------

void RecorderFlow::setHeldStage(FlowStage stage) {
    // While the permissions screen is up, stage_ has to stay there; the new stage waits in
    // resumeStage_ until applyPermissions restores it.
    if (stage_ == FlowStage::permissions) {
        resumeStage_ = stage;
    } else {
        stage_ = stage;
    }
}

// How a transition that was running when a permission was lost ends on the
// permissions stage.
void RecorderFlow::enterThroughGate(FlowStage stage) {
    // With the gate flag set, a finished stop asked to enter summary ends as stage_ = permissions
    // and resumeStage_ = summary. The flag is used up here, so the next transition is not parked
    // as well.
    stage_ = stage;
    if (gateAfterStop_) {
        gateAfterStop_ = false;
        resumeStage_ = stage;
        stage_ = FlowStage::permissions;
    }
}

RecorderFlow::Effects RecorderFlow::applyPermissions(const PermissionSnapshot& snapshot,
                                                     std::int64_t nowMs) {
    // Lost permissions have three outcomes: stages that need no capture carry on, idle stages are
    // parked at once, and a capture in motion is first brought to its end, with gateAfterStop_ as
    // the reminder.
    permissions_ = snapshot;
    if (snapshot.isReady()) {
        if (stage_ != FlowStage::permissions) return {};
        stage_ = resumeStage_;
        // A delivery that fell due behind the permissions screen was held back by sendIfDue, so it
        // is tried again as soon as the stage returns.
        return sendIfDue();
    }
    switch (stage_) {
        // Already being parked must end here too: falling to the default case would store
        // permissions as its own resume stage, and the flow could no longer get back.
        case FlowStage::permissions:
        case FlowStage::sending:
        case FlowStage::notes:
        case FlowStage::questionnaire:
        case FlowStage::done:
            return {};
        case FlowStage::countdown:
            // An interrupted countdown comes back to the ready screen.
            countdownLeft_ = 0;
            resumeStage_ = FlowStage::ready;
            stage_ = FlowStage::permissions;
            return {};
        // The capture is between two states and cannot be parked. enterThroughGate applies the
        // gate once the transition is over.
        case FlowStage::starting:
        case FlowStage::stopping:
            gateAfterStop_ = true;
            return {};
        // Stop first, park later: the clip still has to be closed, and finish then enters the
        // summary through the gate.
        case FlowStage::recording:
            gateAfterStop_ = true;
            return beginStop(StopReason::permissionRevoked, nowMs);
        default:
            resumeStage_ = stage_;
            stage_ = FlowStage::permissions;
            return {};
    }
}

// --- Shared steps -----------------------------------------------------------

void RecorderFlow::clearSession() {
    // Clears what belongs to one participation. stage_, isRefreshing_, the summary, the timeline
    // and the stop reason are left to the caller, because the callers differ in which of them must
    // survive.
    session_.reset();
    guideScreen_ = GuideScreen{};
    guideDoneSha_.reset();
    guideFileMayExist_ = false;
    creditedMs_ = 0;
    game_.reset();
    installStep_.reset();
    isConfirmingConsent_ = false;
    isVerifyingSession_ = false;
    keepConsentNotice_ = false;
    consentTicks_ = ConsentTicks{};
    banner_.reset();
    deliveryFacts_.reset();
    deliveryError_.reset();
    sendProgress_.reset();
    sendOrigin_.reset();
    autoSendDue_ = false;
}

RecorderFlow::Effects RecorderFlow::dropEffects() const {
    // Reads the very fields clearSession wipes, so call it first. In the other order the install,
    // the game copy or the guide file would be left behind without a clean-up effect.
    Effects effects;
    // Only a step in progress has something to cancel; ready and installed do not.
    if (installStep_ == InstallStep::installing || installStep_ == InstallStep::launching) {
        effects.push_back(flow_effect::CancelInstall{});
    }
    if (deliversGame()) effects.push_back(flow_effect::ReleaseGame{});
    if (guideFileMayExist_) effects.push_back(flow_effect::ReleaseGuide{});
    return effects;
}

// Ends the session after a failure whose banner the caller has already set.
RecorderFlow::Effects RecorderFlow::endHeldSession(const std::optional<PlatformError>& error) {
    // clearSession resets the banner, and the participant would land on the code screen without
    // learning why.
    const auto banner = banner_;
    Effects effects = dropEffects();
    clearSession();
    // With the flag down, a refresh answer that arrives later is ignored by both of its handlers.
    isRefreshing_ = false;
    banner_ = banner;
    // Works through the held stage, so a participant on the permissions screen stays there and
    // finds the code screen afterwards.
    setHeldStage(FlowStage::accessCode);
    if (error) {
        if (const auto* upgrade = std::get_if<PlatformError::UpgradeRequired>(&error->value())) {
            effects.push_back(flow_effect::RequireUpdate{upgrade->minimumVersion});
        }
    }
    return effects;
}

RecorderFlow::Effects RecorderFlow::sendIfDue() {
    // A refresh in flight may change the session a delivery belongs to, so sending waits;
    // SessionRefreshed lowers the flag before it calls here. An earlier delivery error also blocks
    // the automatic send.
    if (!autoSendDue_ || deliveryError_ || isRefreshing_) return {};
    // Only the visible stage counts, not the held one: parked behind permissions, neither
    // condition holds and the due mark stays for later.
    const bool holdingDelivery =
        stage_ == FlowStage::holding && session_ && session_->deliveryPending;
    const bool summaryShown = stage_ == FlowStage::summary && summary_;
    if (!holdingDelivery && !summaryShown) return {};
    return beginSend();
}

RecorderFlow::Effects RecorderFlow::beginStop(StopReason reason, std::int64_t nowMs) {
    // Makes the first stop win. Once stage_ is stopping, a second call returns no effect and
    // cannot overwrite stopReason_, which finish reads.
    if (stage_ != FlowStage::starting && stage_ != FlowStage::recording) return {};
    isVerifyingSession_ = false;
    stopReason_ = reason;
    pauseKind_.reset();
    resumeDeadlineMs_.reset();
    // The clock ends at the moment of the stop, not when the file is sealed. The timeline itself
    // is kept because finish still reads its paused total.
    if (timeline_) timeline_->finish(nowMs);
    stage_ = FlowStage::stopping;
    return {flow_effect::StopCapture{reason}};
}

void RecorderFlow::reset() {
    // Adds to clearSession the recording state it leaves alone. Callers collect dropEffects
    // beforehand, since nothing is left to derive the effects from afterwards.
    isRefreshing_ = false;
    pauseKind_.reset();
    stage_ = FlowStage::accessCode;
    clearSession();
    summary_.reset();
    timeline_.reset();
    stopReason_.reset();
}

// --- Events -----------------------------------------------------------------

RecorderFlow::Effects RecorderFlow::on(const flow_event::Permissions& e, std::int64_t nowMs) {
    return applyPermissions(e.snapshot, nowMs);
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CodeSubmitted& e, std::int64_t) {
    if (stage_ != FlowStage::accessCode || isRedeeming_) return {};
    const auto code = AccessCode::normalize(e.code);
    // A code that cannot be normalized is answered on the spot, and isRedeeming_ stays false so
    // another try is possible.
    if (!code) {
        banner_ = flow_notice::CodeMalformed{};
        return {};
    }
    banner_.reset();
    isRedeeming_ = true;
    return {flow_effect::Redeem{*code}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CodeRedeemed& e, std::int64_t) {
    isRedeeming_ = false;
    // The answer may arrive while the code screen is parked behind permissions; then the session
    // is adopted but the permissions screen stays. On other stages the answer is dropped.
    const bool parked = stage_ == FlowStage::permissions && resumeStage_ == FlowStage::accessCode;
    if (stage_ != FlowStage::accessCode && !parked) return {};
    // Runs before the new session is stored, so ticks, guide mark, credit and notices of a former
    // participation cannot leak into it.
    clearSession();
    session_ = e.session;
    creditedMs_ = e.session.acceptedActiveMs.value_or(0);
    consentTicks_.sync(e.session.consent);
    const FlowStage next = stageFor(e.session);
    if (parked) {
        resumeStage_ = next;
    } else {
        stage_ = next;
    }
    autoSendDue_ = next == FlowStage::holding && e.session.deliveryPending;
    return sendIfDue();
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::CodeFailed& e, std::int64_t) {
    // The update demand is passed on whatever the stage, but only for a redeem that was really
    // outstanding.
    const bool wasRedeeming = isRedeeming_;
    isRedeeming_ = false;
    if (wasRedeeming) {
        if (const auto* upgrade = std::get_if<PlatformError::UpgradeRequired>(&e.error.value())) {
            return {flow_effect::RequireUpdate{upgrade->minimumVersion}};
        }
    }
    if (stage_ == FlowStage::accessCode) banner_ = notice(e.error);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::RefreshRequested&, std::int64_t) {
    if (stage_ != FlowStage::holding || !session_ || isRefreshing_) return {};
    isRefreshing_ = true;
    banner_.reset();
    return {flow_effect::RefreshSession{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SessionRefreshed& e, std::int64_t) {
    // The flag is lowered even when the answer is then rejected, as an answer to no request or for
    // another participation is.
    const bool wasRefreshing = isRefreshing_;
    isRefreshing_ = false;
    const SessionParameters& fresh = e.session;
    if (!wasRefreshing || !session_ || session_->participationId != fresh.participationId) {
        return {};
    }
    ++adoptedRefreshes_;

    // An install that can no longer go on (also one parked on the
    // permissions stage) owes its clean-up now.
    Effects effects;
    bool dropped = false;
    // Install follows the briefing, so briefing is the one result under which a running install
    // may continue. The check and dropEffects come before session_ is replaced, because the
    // clean-up concerns the old session.
    if (heldStage() == FlowStage::install && stageFor(fresh) != FlowStage::briefing) {
        effects = dropEffects();
        dropped = true;
    }

    const auto oldKey = guideKey(session_);
    const auto newKey = guideKey(fresh);
    // The same key leaves the screen and its attempt untouched, so a refresh made for a stale link
    // does not restart the guide. Another key voids both the done mark and the file on disk.
    if (oldKey != newKey) {
        guideDoneSha_.reset();
        if (guideScreen_ != GuideScreen{} || guideFileMayExist_) {
            guideScreen_ = newKey ? guideScreen_.replacedByAnotherVideo() : GuideScreen{};
            if (guideFileMayExist_) {
                appendOnce(effects, flow_effect::ReleaseGuide{});
                guideFileMayExist_ = false;
            }
        }
    }

    session_ = fresh;
    if (fresh.acceptedActiveMs) creditedMs_ = *fresh.acceptedActiveMs;
    consentTicks_.sync(fresh.consent);
    // Without this a refresh started by ConsentOutdated would wipe the explanation just when the
    // new documents appear.
    if (keepConsentNotice_ && fresh.readiness == SessionReadiness::needsConsent) {
        banner_ = flow_notice::ConsentOutdated{};
    } else {
        banner_.reset();
    }
    keepConsentNotice_ = false;

    const FlowStage next = stageFor(fresh);
    // The key may be unchanged and the fresh session still skip the guide. Its screen and file are
    // then cleaned up here, as the Continue button will not be pressed.
    if (heldStage() == FlowStage::guide && next != FlowStage::guide &&
        (guideScreen_ != GuideScreen{} || guideFileMayExist_)) {
        guideScreen_ = GuideScreen{};
        if (guideFileMayExist_) {
            appendOnce(effects, flow_effect::ReleaseGuide{});
            guideFileMayExist_ = false;
        }
    }
    // Taken before the switch below moves the stage. A session that was already on holding does
    // not count, so refreshing there does not start a new automatic send.
    const bool due =
        next == FlowStage::holding && fresh.deliveryPending && heldStage() != FlowStage::holding;

    switch (stage_) {
        // Consent, guide and holding follow the platform; a parked install moves only if it was
        // dropped. Any other parked stage, such as chooseGame or ready, keeps its place.
        case FlowStage::permissions:
            if (resumeStage_ == FlowStage::install) {
                if (dropped) {
                    installStep_.reset();
                    resumeStage_ = next;
                }
            } else if (resumeStage_ == FlowStage::consent || resumeStage_ == FlowStage::guide ||
                       resumeStage_ == FlowStage::holding) {
                resumeStage_ = next;
            }
            break;
        case FlowStage::consent:
        case FlowStage::guide:
        case FlowStage::holding:
            stage_ = next;
            break;
        case FlowStage::install:
            if (dropped) {
                installStep_.reset();
                stage_ = next;
            }
            break;
        default:
            break;
    }
    // Only raises the mark. A delivery already due from elsewhere, for instance on the summary, is
    // not cancelled by a refresh.
    if (due) autoSendDue_ = true;
    // Comes last so that isRefreshing_, session_ and the stage are settled, and so that clean-up
    // effects precede the send.
    append(effects, sendIfDue());
    return effects;
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::RefreshFailed& e, std::int64_t) {
    const bool wasRefreshing = isRefreshing_;
    isRefreshing_ = false;
    if (!wasRefreshing) return {};
    keepConsentNotice_ = false;
    // These stages can show the notice and may lose their session. In the others, such as
    // recording or summary, a failed refresh must not disturb the work, so only a required update
    // gets through.
    const FlowStage held = heldStage();
    const bool inHeld = held == FlowStage::consent || held == FlowStage::guide ||
                        held == FlowStage::install || held == FlowStage::holding;
    if (!inHeld) {
        if (const auto* upgrade = std::get_if<PlatformError::UpgradeRequired>(&e.error.value())) {
            return {flow_effect::RequireUpdate{upgrade->minimumVersion}};
        }
        return {};
    }
    banner_ = notice(e.error);
    if (e.error.endsTheHeldSession()) return endHeldSession(e.error);
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::Back&, std::int64_t) {
    banner_.reset();
    switch (stage_) {
        case FlowStage::guide:
            // Within the guide, Back first returns to the intro side of the screen, and only from
            // the intro does it fall through and leave the session.
            if (guideScreen_.stage().kind != GuideScreen::Stage::Kind::intro) {
                const bool wasDownloading =
                    guideScreen_.stage().kind == GuideScreen::Stage::Kind::downloading;
                guideScreen_.back();
                // Only an unfinished download is thrown away. A complete file stays, so the same
                // video can play again without a download.
                if (wasDownloading && guideFileMayExist_) {
                    guideFileMayExist_ = false;
                    return {flow_effect::ReleaseGuide{}};
                }
                return {};
            }
            [[fallthrough]];
        case FlowStage::consent:
        case FlowStage::briefing:
        case FlowStage::holding: {
            // The confirmation is still unanswered, and dropping the session now would discard its
            // result.
            if (isConfirmingConsent_) return {};
            Effects effects = dropEffects();
            clearSession();
            isRefreshing_ = false;
            stage_ = FlowStage::accessCode;
            return effects;
        }
        case FlowStage::install: {
            // A running install or launch has to finish or fail first; Back does not interrupt it.
            if (installStep_ != InstallStep::ready && installStep_ != InstallStep::installed) {
                return {};
            }
            Effects effects = dropEffects();
            installStep_.reset();
            stage_ = FlowStage::briefing;
            return effects;
        }
        case FlowStage::chooseGame:
            if (session_ && session_->steam) {
                installStep_ = InstallStep::ready;
                stage_ = FlowStage::install;
            } else {
                stage_ = FlowStage::briefing;
            }
            return {};
        case FlowStage::ready:
            game_.reset();
            // The delivered copy is still in place, so the install stage is entered as installed
            // and does not start over.
            if (deliversGame()) {
                installStep_ = InstallStep::installed;
                stage_ = FlowStage::install;
            } else {
                stage_ = FlowStage::chooseGame;
            }
            return {};
        case FlowStage::notes:
        case FlowStage::questionnaire:
        case FlowStage::done: {
            // An outstanding refresh stays marked: its answer clears it.
            Effects effects = dropEffects();
            clearSession();
            stage_ = FlowStage::accessCode;
            return effects;
        }
        default:
            return {};
    }
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SummaryDismissed&, std::int64_t) {
    if (stage_ != FlowStage::summary) return {};
    // Collected before reset, which clears the state these effects depend on.
    Effects effects = dropEffects();
    reset();
    return effects;
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::DoneDismissed&, std::int64_t) {
    if (stage_ != FlowStage::done) return {};
    Effects effects = dropEffects();
    reset();
    return effects;
}

}  // namespace tolvane
