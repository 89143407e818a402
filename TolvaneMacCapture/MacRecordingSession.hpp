#pragma once

// Here: the game process watched through a pidfd (HostKit/Workspace), the free space read with
// statvfs (HostKit/Files), the finished movie checked by demuxing it with FFmpeg (HostKit/Media).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Dispatch/SerialQueue.hpp"
#include "TolvaneMacCapture/MacRecordingWriter.hpp"
#include "TolvaneMacCapture/ScreenSource.hpp"
#include "TolvaneMacCore/Game/GameProcessIdentity.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// One recording of the chosen game, from the free-space check to a checked
// file: the screen and game-sound source, the microphone and the movie
// writer, with watches on the game process (exit), the file's size and the
// free disk space. An automatic stop is only reported (once, the first
// reason wins); the owner then calls stop().
class MacRecordingSession final : public ScreenSampleHandler,
                                  public std::enable_shared_from_this<MacRecordingSession> {
public:
    // Thrown as the value itself; callers decide on the case.
    enum class SessionError { notEnoughSpace, noMicrophone };

    using ScreenFactory =
        std::function<std::shared_ptr<ScreenSource>(std::int32_t pid, const std::string& bundleId)>;
    using MicFactory = std::function<std::shared_ptr<MicSource>()>;

    // What the watches ask the system; tests replace them to cross thresholds.
    struct Probes {
        // Free bytes of the volume holding a folder; none when unknown.
        std::function<std::optional<std::int64_t>(const std::filesystem::path& folder)> freeBytes;
        // Size of a file; none when missing or unreadable.
        std::function<std::optional<std::int64_t>(const std::filesystem::path& file)> fileBytes;
        // kill(pid, 0) semantics: a refusal counts as alive.
        std::function<bool(std::int32_t pid)> processExists;
        // Starts a watch that calls `exited` when the process ends; the watch
        // lasts as long as the returned handle.
        std::function<std::shared_ptr<void>(std::int32_t pid, std::function<void()> exited)>
            watchExit;
        // The monitor's beat; 500 ms.
        std::chrono::milliseconds monitorInterval{500};

        static Probes system();
    };

    static constexpr int videoBitsPerSecond = 4'000'000;
    static constexpr double fragmentIntervalSeconds = 10.0;
    static constexpr const char* noVideoTrack = "finalized file has no readable video track";

    // Without a screen factory the game's window is resolved (waiting up to
    // 10 s for it); the identity serves only that default.
    static std::shared_ptr<MacRecordingSession> create(
        std::filesystem::path outputURL, std::int32_t pid, std::string bundleId,
        std::optional<GameProcessIdentity> identity, std::optional<std::int64_t> maximumDurationNs,
        ScreenFactory screenFactory = {}, MicFactory micFactory = {},
        Probes probes = Probes::system());

    ~MacRecordingSession() override;
    MacRecordingSession(const MacRecordingSession&) = delete;
    MacRecordingSession& operator=(const MacRecordingSession&) = delete;

    // Set before start(); called on whichever thread raised them.
    std::function<void(StopReason)> onAutoStop;
    std::function<void(std::int64_t hostNs)> onFirstFrame;

    // Throws SessionError, CaptureError or what the writer or a source
    // throws; a failed start leaves no sources, no writer and no file.
    void start();
    void pause(std::int64_t hostNs);
    void resume(std::int64_t hostNs);
    // The first cut-off counts.
    void seal(std::int64_t hostNs);
    // Stops everything and returns the report; a second call returns the
    // report as it stands.
    RecordingReport stop(std::int64_t hostNs);

    void screenFrame(const SampleBuffer& frame) override;
    void gameAudio(const SampleBuffer& buffer) override;
    void screenFailed(const std::string& message) override;
    void screenDiagnostic(const std::string& message) override;

    const std::filesystem::path& url() const { return url_; }

private:
    MacRecordingSession(std::filesystem::path url, std::int32_t pid, std::string bundleId,
                        std::optional<std::int64_t> maximumDurationNs, ScreenFactory makeScreen,
                        MicFactory makeMic, Probes probes);

    void abandon();
    void raise(StopReason reason);
    void watchGame();
    void startMonitor();
    void monitorTick(std::int64_t tick);
    std::shared_ptr<MacRecordingWriter> writer() const;

    const std::filesystem::path url_;
    const std::int32_t pid_;
    const std::string bundleId_;
    const std::optional<std::int64_t> maximumDurationNs_;
    ScreenFactory makeScreen_;
    MicFactory makeMic_;
    Probes probes_;

    mutable std::mutex lock_;
    std::shared_ptr<MacRecordingWriter> writer_;  // guarded
    AutoStop autoStop_;                           // guarded
    RecordingReport report_;                      // guarded
    std::vector<std::string> streamErrors_;       // guarded
    bool stopped_ = false;                        // guarded

    // Changed only by start(), abandon() and stop(), never at the same time.
    std::unique_ptr<SerialQueue> monitorQueue_;
    std::optional<SerialQueue::Timer> monitor_;
    std::shared_ptr<void> exitWatcher_;
    std::shared_ptr<ScreenSource> screen_;
    std::shared_ptr<MicSource> mic_;
};

}  // namespace tolvane
