#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Guide/GuideScreen.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Flow/ConsentTicks.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/FlowEffect.hpp"
#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"
#include "TolvaneMacCore/Flow/SendProgress.hpp"
#include "TolvaneMacCore/Flow/SessionSummary.hpp"
#include "TolvaneMacCore/Flow/UpdateActivity.hpp"
#include "TolvaneMacCore/Game/GameChoice.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"
#include "TolvaneMacCore/Recording/RecordingLimits.hpp"
#include "TolvaneMacCore/Recording/RecordingTimeline.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// The participant's whole journey as one value. `apply` is its only mutating
// operation: one event and the current host-clock milliseconds in, the new
// state and the ordered effects out. It performs nothing itself, reads no
// clock and holds no locks, timers or tasks; the owner applies events one at
// a time on the main thread and carries out the effects, whose results come
// back as further events. An event that does not fit the current stage or
// state changes nothing and returns no effects.
class RecorderFlow final {
public:
    using Effects = FlowEffects;

    // A recording whose first frame has not arrived this long after capture
    // started is stopped as a stream error.
    static constexpr std::int64_t firstFrameTimeoutMs = 10'000;
    // How long a resume request waits for the game to come to the front.
    static constexpr std::int64_t resumeFocusTimeoutMs = 2'000;

    // A negative countdown counts as none; the flow starts on the access code
    // when both permissions are granted, else on the permissions stage.
    RecorderFlow(PermissionSnapshot permissions, std::int64_t countdownSeconds);

    Effects apply(const FlowEvent& event, std::int64_t nowMs);

    // The banner for a platform failure; none for `upgradeRequired`.
    static std::optional<FlowNotice> notice(const PlatformError& error);

    // Participation id, "|", recording context id (empty when none), "|" and
    // the guide video's SHA-256; none unless the session is an onboarding
    // with a guide.
    static std::optional<std::string> guideKey(const std::optional<SessionParameters>& session);
    // The session asks for a guide that was not completed in this scope.
    bool guideNeeded(const SessionParameters& session) const;

    // Readable state.
    FlowStage stage() const { return stage_; }
    const PermissionSnapshot& permissions() const { return permissions_; }
    const std::optional<SessionParameters>& session() const { return session_; }
    const std::optional<GameChoice>& game() const { return game_; }
    std::int64_t countdownLeft() const { return countdownLeft_; }
    const std::optional<RecordingTimeline>& timeline() const { return timeline_; }
    const std::optional<SessionSummary>& summary() const { return summary_; }
    const std::optional<FlowNotice>& banner() const { return banner_; }
    std::int64_t creditedMs() const { return creditedMs_; }
    std::optional<StopReason> stopReason() const { return stopReason_; }
    bool isRedeeming() const { return isRedeeming_; }
    bool isRefreshing() const { return isRefreshing_; }
    std::int64_t adoptedRefreshes() const { return adoptedRefreshes_; }
    bool isConfirmingConsent() const { return isConfirmingConsent_; }
    bool isVerifyingSession() const { return isVerifyingSession_; }
    const ConsentTicks& consentTicks() const { return consentTicks_; }
    const GuideScreen& guideScreen() const { return guideScreen_; }
    const std::optional<std::string>& guideDoneSha() const { return guideDoneSha_; }
    std::optional<InstallStep> installStep() const { return installStep_; }
    const std::optional<DeliveryFacts>& deliveryFacts() const { return deliveryFacts_; }
    const std::optional<PlatformError>& deliveryError() const { return deliveryError_; }
    const std::optional<SendProgress>& sendProgress() const { return sendProgress_; }
    std::optional<FlowStage> sendOrigin() const { return sendOrigin_; }
    std::int64_t countdownSeconds() const { return countdownSeconds_; }
    std::optional<PauseKind> pauseKind() const { return pauseKind_; }

    // Queries.
    // The stage the participant is in, looking through a permission wait.
    FlowStage heldStage() const;
    bool isWaitingForResumeFocus() const { return resumeDeadlineMs_.has_value(); }
    bool hasRecording() const { return flow_stage::hasRecording(stage_); }
    UpdateActivity updateActivity() const;
    std::optional<UnavailableKind> unavailable() const;
    bool deliversGame() const { return session_ && session_->deliversGame(); }
    std::optional<HoldingReason> holdingReason() const;
    std::optional<RecordingLimits::ClipPlan> plan() const;
    bool waitingForFirstFrame() const;
    bool offersPause(std::int64_t nowMs) const;
    bool canPause(std::int64_t nowMs) const;
    bool canFinish(std::int64_t nowMs) const;

    friend bool operator==(const RecorderFlow&, const RecorderFlow&) = default;

private:
    // Stage choice and guide scope.
    FlowStage stageFor(const SessionParameters& session) const;
    void forgetGuideMarkIfScopeChanged(const SessionParameters& next);
    bool isCurrentGuideAttempt(const GuideAttempt& attempt) const;

    // Shared steps.
    void setHeldStage(FlowStage stage);
    void enterThroughGate(FlowStage stage);
    Effects applyPermissions(const PermissionSnapshot& snapshot, std::int64_t nowMs);
    void clearSession();
    Effects dropEffects() const;
    Effects endHeldSession(const std::optional<PlatformError>& error);
    Effects sendIfDue();
    Effects beginStop(StopReason reason, std::int64_t nowMs);
    void reset();

    // Install, countdown and start.
    Effects beginStarting();
    Effects continueAfterVerification(const SessionParameters& fresh);

    // Recording.
    Effects handle(const RecordingTimeline::Signals& signals, std::int64_t nowMs);
    Effects pauseCore(PauseKind kind, std::int64_t nowMs);
    Effects resumeCore(std::int64_t nowMs);
    void expireResumeRequest(std::int64_t nowMs);
    Effects finish(const FinishedClip& clip);

    // Sending.
    Effects beginSend();

    // One handler per event, grouped as the journey runs.
    Effects on(const flow_event::Permissions& e, std::int64_t nowMs);
    Effects on(const flow_event::CodeSubmitted& e, std::int64_t nowMs);
    Effects on(const flow_event::CodeRedeemed& e, std::int64_t nowMs);
    Effects on(const flow_event::CodeFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::RefreshRequested& e, std::int64_t nowMs);
    Effects on(const flow_event::SessionRefreshed& e, std::int64_t nowMs);
    Effects on(const flow_event::RefreshFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::Back& e, std::int64_t nowMs);
    Effects on(const flow_event::SummaryDismissed& e, std::int64_t nowMs);
    Effects on(const flow_event::DoneDismissed& e, std::int64_t nowMs);

    Effects on(const flow_event::ConsentToggled& e, std::int64_t nowMs);
    Effects on(const flow_event::ConsentSubmitted& e, std::int64_t nowMs);
    Effects on(const flow_event::ConsentConfirmed& e, std::int64_t nowMs);
    Effects on(const flow_event::ConsentFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::BriefingAccepted& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideWatchPressed& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideWatchAgainPressed& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideContinuePressed& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideDownloaded& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideDownloadFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideRefreshRequested& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideEnded& e, std::int64_t nowMs);
    Effects on(const flow_event::GuidePlaybackFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideTampered& e, std::int64_t nowMs);
    Effects on(const flow_event::GuidePaneLeft& e, std::int64_t nowMs);
    Effects on(const flow_event::GuideTicked& e, std::int64_t nowMs);

    Effects on(const flow_event::InstallPressed& e, std::int64_t nowMs);
    Effects on(const flow_event::CancelInstallPressed& e, std::int64_t nowMs);
    Effects on(const flow_event::InstallSucceeded& e, std::int64_t nowMs);
    Effects on(const flow_event::InstallFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::OpenGamePressed& e, std::int64_t nowMs);
    Effects on(const flow_event::GameLaunched& e, std::int64_t nowMs);
    Effects on(const flow_event::LaunchFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::GameStillRunning& e, std::int64_t nowMs);
    Effects on(const flow_event::GameCleanupFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::GameChosen& e, std::int64_t nowMs);
    Effects on(const flow_event::StartPressed& e, std::int64_t nowMs);
    Effects on(const flow_event::CountdownTick& e, std::int64_t nowMs);
    Effects on(const flow_event::CancelCountdown& e, std::int64_t nowMs);
    Effects on(const flow_event::SessionVerified& e, std::int64_t nowMs);
    Effects on(const flow_event::SessionVerificationFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::CaptureFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::CaptureStarted& e, std::int64_t nowMs);

    Effects on(const flow_event::FirstFrame& e, std::int64_t nowMs);
    Effects on(const flow_event::Tick& e, std::int64_t nowMs);
    Effects on(const flow_event::GameFocus& e, std::int64_t nowMs);
    Effects on(const flow_event::PausePressed& e, std::int64_t nowMs);
    Effects on(const flow_event::ResumePressed& e, std::int64_t nowMs);
    Effects on(const flow_event::StopConfirmed& e, std::int64_t nowMs);
    Effects on(const flow_event::CaptureAutoStopped& e, std::int64_t nowMs);
    Effects on(const flow_event::QuitRequested& e, std::int64_t nowMs);
    Effects on(const flow_event::CaptureFinished& e, std::int64_t nowMs);
    Effects on(const flow_event::DeliveryCredit& e, std::int64_t nowMs);
    Effects on(const flow_event::ContinueRecording& e, std::int64_t nowMs);

    Effects on(const flow_event::SendPressed& e, std::int64_t nowMs);
    Effects on(const flow_event::SendProgress& e, std::int64_t nowMs);
    Effects on(const flow_event::SendFinished& e, std::int64_t nowMs);
    Effects on(const flow_event::SendFailed& e, std::int64_t nowMs);
    Effects on(const flow_event::NotesSaved& e, std::int64_t nowMs);
    Effects on(const flow_event::QuestionnaireSaved& e, std::int64_t nowMs);
    Effects on(const flow_event::FeedbackRetried& e, std::int64_t nowMs);
    Effects on(const flow_event::FeedbackRefused& e, std::int64_t nowMs);

    FlowStage stage_;
    PermissionSnapshot permissions_;
    std::optional<SessionParameters> session_;
    std::optional<GameChoice> game_;
    std::int64_t countdownLeft_ = 0;
    std::optional<RecordingTimeline> timeline_;
    std::optional<SessionSummary> summary_;
    std::optional<FlowNotice> banner_;
    std::int64_t creditedMs_ = 0;
    std::optional<StopReason> stopReason_;
    bool isRedeeming_ = false;
    bool isRefreshing_ = false;
    // Only ever incremented; the guide download reads it to learn whether the
    // refresh it asked for was adopted.
    std::int64_t adoptedRefreshes_ = 0;
    bool isConfirmingConsent_ = false;
    bool isVerifyingSession_ = false;
    ConsentTicks consentTicks_;
    GuideScreen guideScreen_;
    std::optional<std::string> guideDoneSha_;
    // A guide download was asked for, so a local video may exist and a
    // releaseGuide is owed.
    bool guideFileMayExist_ = false;
    std::optional<InstallStep> installStep_;
    std::optional<DeliveryFacts> deliveryFacts_;
    std::optional<PlatformError> deliveryError_;
    std::optional<SendProgress> sendProgress_;
    std::optional<FlowStage> sendOrigin_;
    // The refresh after a consent failure keeps the consentOutdated banner.
    bool keepConsentNotice_ = false;
    // Sending should begin by itself as soon as the flow allows.
    bool autoSendDue_ = false;
    std::int64_t countdownSeconds_ = 0;
    std::int64_t captureStartedAtMs_ = 0;
    std::optional<std::int64_t> earlyFirstFrameMs_;
    std::optional<StopReason> earlyAutoStop_;
    std::optional<PauseKind> pauseKind_;
    std::optional<std::int64_t> resumeDeadlineMs_;
    // A permission was lost while a recording existed; park on the
    // permissions stage when the current transition ends.
    bool gateAfterStop_ = false;
    // Where the flow returns when the permissions are restored.
    FlowStage resumeStage_ = FlowStage::accessCode;
};

// Stage and banner, for readable test failures.
void PrintTo(const RecorderFlow& flow, std::ostream* out);

}  // namespace tolvane
