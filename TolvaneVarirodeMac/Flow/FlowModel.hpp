#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Dispatch/MainQueue.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Flow/FlowEffect.hpp"
#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"
#include "TolvaneMacCore/Game/GameCandidates.hpp"
#include "TolvaneMacCore/Game/GameInstallStatus.hpp"
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacCore/SelfTest/DevDeliveryOptions.hpp"
#include "TolvaneVarirodeMac/Flow/FeedbackModel.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

class GameDelivery;
class MacClipStore;
class MacVarirodePlatform;
class VarirodePlatform;

// The one object between the screens and the participant flow, on the main thread. Every
// participant action, tick, platform result and capture event reaches the flow through `send`,
// stamped with the clock's milliseconds; the effects the flow returns are carried out here or
// handed to the shell's effect seams, and their results come back as events. Nothing here
// blocks on the network or the disk: slow work goes to the task runner and returns through the
// main queue.
class FlowModel final {
public:
    // The published members; observers hear of a change before the new value is stored.
    enum class Change {
        flow,
        snapshot,
        candidates,
        discardOffer,
        mediaCleanupFailed,
        gameCleanupFailed,
        codeText,
        confirmingStop,
        installStatus,
        guideProgress,
        guideFile,
    };
    using Observer = std::function<void(Change)>;

    // What the composition root built; the flow model owns it for the life of the process.
    struct Services {
        bool isDev = false;
        MacEndpoint endpoint{MacEndpoint::None{}};
        std::optional<RecordingStore> store;
        std::shared_ptr<MacClipStore> clips;
        DevDeliveryOptions devDelivery;
        std::shared_ptr<VarirodePlatform> platform;
        std::shared_ptr<GameDelivery> delivery;
        std::shared_ptr<const TimeSource> clock;
        bool relaunched = false;
        // The application's version that the platform hears and each new recording's manifest
        // keeps.
        std::string appVersion = std::string(BuildMetadata::version);
        // The folder of this process's guide files; none when it could not be made safe.
        std::optional<std::filesystem::path> guideDirectory;
        // Application Support as the composition root used it; none: the user's own.
        std::optional<std::filesystem::path> applicationSupport;
        // The game picker's window query, run off the main thread; none: no candidates.
        std::function<std::vector<GameCandidate>()> listGames;

        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<TaskRunner> tasks;
        std::shared_ptr<PermissionSystem> permissions;
        std::shared_ptr<AppWorkspace> workspace;
        std::shared_ptr<ShellEffects> effects;
        // Owned here; the flow model itself holds it weakly through `setUpdater`.
        std::shared_ptr<UpdateSeam> updater;
    };

    static constexpr std::chrono::milliseconds tickInterval{250};
    // What the desktop may show as the reason the display and the machine stay awake during a
    // recording.
    static constexpr std::string_view recordingActivityReason = "Tolvane Varirode is recording";
    static constexpr double probeTimeoutSeconds = 3.0;
    static constexpr std::int64_t probeSpacingMs = 3'000;
    static constexpr std::int64_t watchIntervalMs = 5'000;
    static constexpr std::int64_t recordingWatchIntervalMs = 2'000;

    // The flow starts in its first stage with `snapshot` and `countdownSeconds`; the ticker
    // starts at once on the main queue.
    FlowModel(Services services, PermissionSnapshot snapshot, std::int64_t countdownSeconds);
    ~FlowModel();
    FlowModel(const FlowModel&) = delete;
    FlowModel& operator=(const FlowModel&) = delete;

    // Applies one event and runs its effects. Re-entrant: an event sent by an effect is applied
    // whole before the remaining effects of the outer event run.
    void send(const FlowEvent& event);
    // Applies one event without running effects (UI preview).
    void previewApply(const FlowEvent& event);
    // Sends codeSubmitted unless the update model blocks access.
    void submitCode(const std::string& code);

    // Permission gate on the permissions stage, revocation watch on every other.
    void refresh(bool force);

    // The game choice (FlowModelGames.cpp). `refreshGames` queries the windows off the main
    // thread and publishes `candidates` when the answer is back; the later answer wins.
    void refreshGames();
    const std::vector<GameCandidate>& candidates() const { return candidates_; }
    std::optional<GameCandidate> suggestedGame() const;
    void chooseGame(const GameCandidate& candidate);
    void continueRecording();
    void revealRecording();
    void revealGames();
    // Why a recording could not start: too little space, the game gone, or anything else.
    static StartFailure classify(std::exception_ptr error, std::int32_t pid);

    bool needsReauthentication() const;
    bool updateIsSwapping() const;

    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

    // Published state.
    const RecorderFlow& flow() const { return flow_; }
    const PermissionSnapshot& snapshot() const { return snapshot_; }
    const std::vector<std::string>& discardOffer() const { return discardOffer_; }
    bool mediaCleanupFailed() const { return mediaCleanupFailed_; }
    bool gameCleanupFailed() const { return gameCleanupFailed_; }
    const std::string& codeText() const { return codeText_; }
    bool confirmingStop() const { return confirmingStop_; }
    const GameInstallStatus& installStatus() const { return installStatus_; }
    std::optional<double> guideProgress() const { return guideProgress_; }
    const std::optional<std::filesystem::path>& guideFile() const { return guideFile_; }

    // Writers for the screens' bindings and the effect seams (main thread).
    void setCodeText(std::string text);
    void setConfirmingStop(bool value);
    void setDiscardOffer(std::vector<std::string> names);
    void setMediaCleanupFailed(bool value);
    void setGameCleanupFailed(bool value);
    void setInstallStatus(GameInstallStatus status);
    void setGuideProgress(std::optional<double> progress);
    void setGuideFile(std::optional<std::filesystem::path> file);
    void setSnapshot(PermissionSnapshot snapshot);
    void setCandidates(std::vector<GameCandidate> candidates);
    // A capture stop put down to a revoked permission: the next gate needs a new probe.
    void forgetFreshProbe() { lastFresh_.reset(); }

    // Bookkeeping read by the DEV runners.
    const std::vector<FlowStage>& stageLog() const { return stageLog_; }
    const std::vector<FlowNotice>& noticeLog() const { return noticeLog_; }
    std::optional<RecordingReport> lastReport;
    std::optional<std::string> lastStartError;
    std::function<void(FlowStage)> stageObserver;
    // Hears every event before the flow applies it.
    std::function<void(const FlowEvent&)> eventObserver;
    std::function<void(const std::string&)> guideIgnoredObserver;
    std::function<void()> guidePlayerStop;
    // The live guide player as the guide screen's player pane exposes it while the video shows;
    // none when no pane is showing. The DEV rehearsal plays the video through these.
    struct GuideHarnessHooks {
        std::function<void()> toggle;
        std::function<bool()> isPlaying;
        std::function<double()> elapsed;
    };
    std::optional<GuideHarnessHooks> guideHooks;
    // The player's anti-skip figures (frontier and budget, seconds) stored by the pane when the
    // video reached its end; none before.
    struct GuideFinalStats {
        double frontier = 0;
        double budget = 0;
    };
    std::optional<GuideFinalStats> guideFinalStats;
    bool previewing = false;
    bool offeredDiscardThisLaunch = false;

    // The latest report of a recording's start or stop to the platform client, kept by the
    // capture effects; a send waits for the one present when it starts.
    std::optional<std::shared_future<void>> captureEvents;

    // The update model, set by the application; absent until then.
    void setUpdater(std::weak_ptr<UpdateSeam> updater) { updater_ = std::move(updater); }
    // The update model the composition root built, for the window; null when none was.
    const std::shared_ptr<UpdateSeam>& updateSeam() const { return services_.updater; }

    // Fixed services.
    bool isDev() const { return services_.isDev; }
    const std::string& appVersion() const { return services_.appVersion; }
    const MacEndpoint& endpoint() const { return services_.endpoint; }
    const std::optional<RecordingStore>& store() const { return services_.store; }
    const std::shared_ptr<MacClipStore>& clips() const { return services_.clips; }
    const DevDeliveryOptions& devDelivery() const { return services_.devDelivery; }
    bool deliveryTestMode() const { return services_.devDelivery.testMode; }
    const std::shared_ptr<VarirodePlatform>& platform() const { return services_.platform; }
    // The platform client when it is the real one; null with the built-in or unavailable one.
    std::shared_ptr<MacVarirodePlatform> realPlatform() const;
    const std::shared_ptr<GameDelivery>& delivery() const { return services_.delivery; }
    const TimeSource& clock() const { return *services_.clock; }
    bool relaunched() const { return services_.relaunched; }
    const std::optional<std::filesystem::path>& guideDirectory() const {
        return services_.guideDirectory;
    }
    MainQueue& queue() const { return *services_.queue; }
    const std::shared_ptr<MainQueue>& sharedQueue() const { return services_.queue; }
    TaskRunner& tasks() const { return *services_.tasks; }
    PermissionSystem& permissionSystem() const { return *services_.permissions; }
    AppWorkspace* workspace() const { return services_.workspace.get(); }
    FeedbackModel& feedback() { return *feedback_; }
    const std::shared_ptr<FeedbackModel>& feedbackModel() const { return feedback_; }

    bool holdsRecordingActivity() const { return recordingActivity_; }
    bool probing() const { return probing_; }
    std::optional<bool> lastFresh() const { return lastFresh_; }
    // A guard that expires with the model: closures posted from other threads hold it weakly
    // and do nothing once the model is gone.
    std::weak_ptr<FlowModel*> lifetime() const { return self_; }
    // Posts `task` to the main queue, to run only while the model still exists.
    void post(std::function<void(FlowModel&)> task);

private:
    void announce(Change change);
    void startTicker();
    void scheduleTick();
    void tick();
    void updateRecordingActivity();
    void run(const FlowEffect& effect, std::int64_t eventMs);
    void startPlatformTask(const FlowEffect& effect);
    void requireUpdate(const std::optional<std::string>& minimumVersion);
    void releaseGuide();
    void bringGameToFront();
    void refreshGate(bool force);
    void watchForRevocation(bool force);
    std::shared_ptr<UpdateSeam> updater() const { return updater_.lock(); }

    Services services_;
    std::shared_ptr<FlowModel*> self_;
    std::shared_ptr<FeedbackModel> feedback_;
    std::vector<Observer> observers_;
    std::weak_ptr<UpdateSeam> updater_;

    RecorderFlow flow_;
    PermissionSnapshot snapshot_;
    std::vector<FlowStage> stageLog_;
    std::vector<FlowNotice> noticeLog_;
    std::vector<std::string> discardOffer_;
    bool mediaCleanupFailed_ = false;
    bool gameCleanupFailed_ = false;
    std::string codeText_;
    bool confirmingStop_ = false;
    GameInstallStatus installStatus_;
    std::optional<double> guideProgress_;
    std::optional<std::filesystem::path> guideFile_;
    std::vector<GameCandidate> candidates_;

    bool probing_ = false;
    std::optional<bool> lastFresh_;
    std::optional<std::int64_t> lastProbeMs_;  // none: the distant past
    std::int64_t lastWatchMs_ = 0;
    std::int64_t countdownAccumulatorMs_ = 0;
    bool recordingActivity_ = false;
};

}  // namespace tolvane
