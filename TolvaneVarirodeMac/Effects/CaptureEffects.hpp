#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "TolvaneCore/Recording/RecordingBinding.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCore/Game/GameChoice.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacCore/Recording/SessionManifest.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// The capture side of the shell's effects: a start binds the recording to the platform's
// current recording context, makes its clip folder with a "recording" manifest (and, when
// bound, its first delivery record), starts the recording session on the chosen game's window,
// brings the game to the front and reports the start; a stop seals the file at the stop's host
// time at once, then stops the session, finishes the manifest ("completed" or "interrupted"),
// keeps the report in `FlowModel::lastReport`, reports the end and hands the finished clip to
// the flow. Everything that blocks (binding, files, the session's start and stop, reports) runs
// on the flow model's task runner; its outcome comes back through the main queue as a flow
// event. The reports to the platform form one chain in `FlowModel::captureEvents`.
class CaptureEffects final : public UnwiredShellEffects,
                             public std::enable_shared_from_this<CaptureEffects> {
public:
    // One recording as the effects drive it; `MacRecordingSession` in production.
    class Session {
    public:
        virtual ~Session() = default;
        // Set before start(); called on capture, writer or monitor threads.
        virtual void setHandlers(std::function<void(StopReason)> onAutoStop,
                                 std::function<void(std::int64_t hostNs)> onFirstFrame) = 0;
        virtual void start() = 0;
        virtual void pause(std::int64_t hostNs) = 0;
        virtual void resume(std::int64_t hostNs) = 0;
        virtual void seal(std::int64_t hostNs) = 0;
        virtual RecordingReport stop(std::int64_t hostNs) = 0;
    };

    // What a new session records.
    struct SessionRequest {
        std::filesystem::path outputURL;
        std::int32_t pid = 0;
        std::string bundleId;
        std::optional<GameProcessIdentity> identity;
        std::optional<std::int64_t> maximumDurationNs;
    };
    using SessionFactory = std::function<std::shared_ptr<Session>(const SessionRequest&)>;

    // The platform's side of a recording: its binding and the start and stop reports. Called
    // off the main thread.
    class Reports {
    public:
        virtual ~Reports() = default;
        // Throws PlatformError sessionEnded when the scope is no longer the platform's.
        virtual RecordingBinding bind(const GameScope& scope) = 0;
        // Never throws; `onRefusal` may run on any thread when the platform refuses the clip.
        virtual void started(const std::string& clipId, std::function<void()> onRefusal,
                             std::stop_token stop) = 0;
        virtual void stopped(bool finalized, std::stop_token stop) = 0;
    };
    // The reports of the model's platform client; none unless it is the real platform.
    using ReportsOf = std::function<std::shared_ptr<Reports>(FlowModel&)>;

    struct Parts {
        // Empty: `MacRecordingSession` with the system's window, sound and microphone.
        SessionFactory makeSession{};
        // Empty: the real platform's recorder session, none for any other client.
        ReportsOf reportsOf{};
    };

    static constexpr const char* startFailedText = "capture start failed";
    static constexpr const char* notFinalizedText = "recording finalization could not be verified";
    static constexpr const char* manifestUnsavedText = "recording manifest could not be saved";

    // Made with std::make_shared: results find their way back through a weak reference.
    CaptureEffects();
    explicit CaptureEffects(Parts parts);

    void startCapture(FlowModel& model, const GameChoice& game) override;
    void stopCapture(FlowModel& model, std::int64_t hostNs) override;
    void pauseCapture(FlowModel& model, std::int64_t hostNs) override;
    void resumeCapture(FlowModel& model, std::int64_t hostNs) override;

    // The session stopped itself: a reason put down to a revoked permission becomes the fresh
    // permissions, any other one captureAutoStopped. Main thread.
    void captureStopped(FlowModel& model, StopReason reason);

    // A recording runs (from its start's success to the next stop). Main thread.
    bool isRecording() const { return active_.has_value(); }

    // `MacRecordingSession`s over these sources and probes; empty sources: the system's.
    static SessionFactory recordingSessions(
        MacRecordingSession::ScreenFactory screen = {}, MacRecordingSession::MicFactory mic = {},
        MacRecordingSession::Probes probes = MacRecordingSession::Probes::system());
    static ReportsOf realPlatformReports();

private:
    struct ActiveCapture {
        std::shared_ptr<Session> session;
        std::filesystem::path directory;
        SessionManifest manifest;
    };
    struct Started;

    void started(FlowModel& model, Started result);

    Parts parts_;
    std::optional<ActiveCapture> active_;
    // Set by a stop that found no recording while a start was still under way: that start's
    // session is stopped and its folder removed as soon as it is up, and the start fails.
    std::shared_ptr<bool> pendingStartCancelled_;
};

}  // namespace tolvane
