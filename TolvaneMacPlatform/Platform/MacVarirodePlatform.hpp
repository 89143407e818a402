#pragma once

// Here: the platform's HTTP API over libcurl (HostKit/Net, through TolvaneCore's API client and
// upload worker).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneCore/Session/RecorderClip.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "TolvaneCore/Session/RecorderSessionDelegate.hpp"
#include "TolvaneCore/Session/SendOutcome.hpp"
#include "TolvaneCore/Transfer/URLSessionFactory.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/NotesDraft.hpp"
#include "TolvaneMacCore/Flow/QuestionnaireOutcome.hpp"
#include "TolvaneMacCore/Flow/SendProgress.hpp"
#include "TolvaneMacCore/Game/GameDeliveryInfo.hpp"
#include "TolvaneMacCore/Game/SteamInstall.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"
#include "TolvaneMacCore/SelfTest/DevDeliveryOptions.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"

namespace tolvane {

class ProgressRelay;

// The desktop platform client: the flow's platform contract and the game
// delivery's package source over one recorder session, which it builds with
// its API client, part transport, upload worker and feedback outboxes.
// Progress of a running send reaches the flow through `setProgressHandler`.
// All operations block their worker task; none is called on the main thread.
class MacVarirodePlatform final : public VarirodePlatform, public GamePackageSource {
public:
    // `deliver` refused: the access code was replaced or belongs to another
    // platform, rather than the send having failed.
    struct FeedbackSendRefused final : std::exception {
        explicit FeedbackSendRefused(PlatformError refusal) : refusal(std::move(refusal)) {}
        const char* what() const noexcept override { return "feedback send refused"; }
        friend bool operator==(const FeedbackSendRefused& a, const FeedbackSendRefused& b) {
            return a.refusal == b.refusal;
        }
        PlatformError refusal;
    };

    // The clip store of a client that records nothing.
    struct NoClips final : RecorderClipStore {};

    using ProgressHandler = std::function<void(const SendProgress&)>;

    // Nothing when the endpoint has no usable server configuration. The DEV
    // storage fixture and test mode are honoured only when `bundleId` (the
    // running executable's compiled-in identifier) is the DEV build's.
    // `sleeper` stands in for the session's retry waits (tests); empty: real.
    static std::shared_ptr<MacVarirodePlatform> make(
        const MacPlatformConfiguration& configuration, std::shared_ptr<RecorderClipStore> clips,
        const std::optional<std::string>& bundleId, URLSession urlSession = nullptr,
        std::optional<bool> recordingPathIsWired = std::nullopt,
        std::optional<DownloadUrlPolicy> downloadPolicy = std::nullopt,
        std::shared_ptr<Sleeper> sleeper = nullptr);

    RecorderSession& session() const { return *session_; }
    bool recordingPathIsWired() const { return recordingPathIsWired_; }
    const DownloadUrlPolicy& downloadPolicy() const { return downloadPolicy_; }
    const DownloadUrlPolicy& guideDownloadPolicy() const { return downloadPolicy_; }
    const std::shared_ptr<MacClipStore>& clipStore() const { return clipStore_; }
    bool verifiesGameObjectKey() const { return verifiesGameObjectKey_; }
    const std::optional<DevDeliveryOptions>& devTestOptions() const { return devTestOptions_; }

    // Replaces the progress handler (callable from any thread) and forgets
    // the last value forwarded, so the next one is always heard.
    void setProgressHandler(ProgressHandler handler);

    // VarirodePlatform
    SessionParameters redeem(const std::string& code, std::stop_token stop = {}) override;
    SessionParameters refresh(std::stop_token stop = {}) override;
    SessionParameters confirmConsent(const std::string& displayedContext,
                                     const std::set<std::string>& tickedCheckboxIds,
                                     std::stop_token stop = {}) override;
    SessionParameters confirmInstalled(std::stop_token stop = {}) override;

    // PlatformError, or GameFailureError scopeChanged when the offer moved.
    void confirmSteamInstall(const SteamInstall& offer, const GameScope& scope,
                             std::stop_token stop = {});
    // The binding of a capture about to start; sessionEnded unless it
    // belongs to `scope` and has a recording context.
    RecordingBinding bindCapture(const GameScope& scope);
    // The private-game offer of a view, or nothing (never fails).
    static std::optional<GameDeliveryInfo> delivery(const EnrollmentView& view,
                                                    const DownloadUrlPolicy& policy,
                                                    bool verifiesKey);

    // GamePackageSource
    std::optional<GameGrant> currentGrant() override;
    void reportInstalled() override;

    // Sending, delivery facts and feedback.
    SendOutcome send(const GameScope& scope, bool isOnboarding,
                     const std::function<void()>& onCleanupFailure = {}, std::stop_token stop = {});
    DeliveryFacts deliver(const GameScope& scope, bool isOnboarding,
                          const std::function<void()>& onCleanupFailure = {},
                          std::stop_token stop = {});
    std::optional<PlatformError> feedbackRefusal() const;
    // Absent when the session holds no view; an absent `uploaded` counts 0.
    std::optional<DeliveryFacts> facts(std::optional<std::int64_t> uploaded,
                                       std::optional<bool> minimumReached);
    DeliveryFacts saveNotes(const NotesDraft& draft);
    DeliveryFacts retryFeedback();
    std::optional<RecorderSession::QuestionnaireEditor> questionnaireEditor();
    void saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw);
    QuestionnaireOutcome submitQuestionnaire(const QuestionnaireRawAnswers& raw);

    MacVarirodePlatform(const MacVarirodePlatform&) = delete;
    MacVarirodePlatform& operator=(const MacVarirodePlatform&) = delete;

private:
    struct Parts;

    explicit MacVarirodePlatform(Parts parts);

    SessionParameters parameters(const EnrollmentView& view, bool offerDelivery) const;
    SessionParameters mapped(const std::function<EnrollmentView()>& call, bool offerDelivery) const;
    void acknowledgeNotes();

    // Declared first: the outboxes hold the clock by reference.
    std::shared_ptr<const SystemTimeSource> time_;
    std::shared_ptr<ProgressRelay> relay_;
    std::shared_ptr<RecorderSession> session_;
    bool recordingPathIsWired_;
    DownloadUrlPolicy downloadPolicy_;
    std::shared_ptr<MacClipStore> clipStore_;
    bool verifiesGameObjectKey_;
    std::optional<DevDeliveryOptions> devTestOptions_;
    std::mutex feedbackLock_;
    std::set<std::string> notesAcknowledged_;
};

}  // namespace tolvane
