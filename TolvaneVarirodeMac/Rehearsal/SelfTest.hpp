#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Dispatch/MonotonicNow.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestOptions.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SystemAudio.hpp"

namespace tolvane {

class GameLaunching;

// The first automatic stop of a recording, shared between the recording's own threads (which
// set it) and the self-test's schedule (which asks whether it is set). A later reason never
// replaces the first.
class StopFlag final {
public:
    void set(StopReason reason);
    bool isSet() const;
    std::optional<StopReason> value() const;

private:
    mutable std::mutex lock_;
    std::optional<StopReason> value_;
};

// The recording that the self-test drives, as the capture layer's recording session offers it.
class SelfTestRecording {
public:
    virtual ~SelfTestRecording() = default;
    // Throws what the session throws.
    virtual void start() = 0;
    virtual void pause(std::int64_t hostNs) = 0;
    virtual void resume(std::int64_t hostNs) = 0;
    virtual RecordingReport stop(std::int64_t hostNs) = 0;
};

// The DEV build's recording self-test ("--record-selftest"): records the sibling test game
// straight through the capture layer (no flow, no platform, no clip records) for the given time
// with the scheduled pauses, asks the game to quit, reads the movie's tracks back and returns
// the session's report. Blocking; runs off the main thread.
struct SelfTest final {
    SelfTest() = delete;

    static constexpr std::string_view notSilent =
        "refusing to run: mute the output or set its volume to 0 first (the self-test never "
        "changes the volume)";
    static constexpr std::string_view inconsistent = "inconsistent timing options";
    static constexpr std::string_view notTheTestGame =
        "self-test is only available in the DEV build, for its sibling test game";
    // The schedule is tested at least this often.
    static constexpr std::chrono::milliseconds schedulePoll{200};
    // Time for the game's window to appear after the launch.
    static constexpr std::chrono::milliseconds windowGrace{2'000};
    // How long the track probe may take before it is stopped.
    static constexpr std::chrono::milliseconds probeLimit{15'000};

    struct Parts {
        std::function<SystemAudio::OutputState()> outputState;
        std::optional<std::string> bundleId;
        // The recorder's own bundle; none when it runs from no bundle.
        std::optional<std::filesystem::path> bundlePath;
        std::shared_ptr<GameLaunching> launcher;
        // The recording of process `pid` into `movie`; `autoStop` is called from the
        // recording's own threads.
        std::function<std::unique_ptr<SelfTestRecording>(const std::filesystem::path& movie,
                                                         std::int32_t pid,
                                                         std::function<void(StopReason)> autoStop)>
            makeRecording;
        std::function<std::int64_t()> hostNowNs;
        MonotonicNow now;
        std::shared_ptr<Sleeper> sleeper;
        std::function<std::vector<RecordingReport::Track>(const std::filesystem::path&)> tracks;

        // `bundleId` is the identifier compiled into this executable. This process's bundle,
        // the system's sound server, the workspace launcher, the capture
        // layer's recording session, the host clock, real sleeps and ffprobe.
        static Parts production(std::string_view bundleId);
    };

    // Never throws: every failure is an entry of the report's `errors`.
    static RecordingReport run(const SelfTestOptions& options, const Parts& parts);

    // One track per stream of the movie in the file's order, as ffprobe reports them ("video",
    // "audio", else the stream's own codec type); a duration that cannot be read is 0. Empty
    // when ffprobe is missing, fails or runs past `limit`.
    static std::vector<RecordingReport::Track> tracks(
        const std::filesystem::path& movie,
        const std::filesystem::path& ffprobe = "/usr/bin/ffprobe",
        std::chrono::milliseconds limit = probeLimit);
    // The tracks of ffprobe's JSON ("-show_entries stream=codec_type,duration -of json").
    static std::vector<RecordingReport::Track> parseTracks(const std::string& probeJSON);

    // Writes the report (pretty JSON with sorted keys) to `reportPath` and gives the exit
    // status: 0 when `errors` is empty and the report was written, else 1.
    static int finish(const RecordingReport& report, const std::filesystem::path& reportPath);
};

// For the application's runner table: runs the self-test on a thread of its own (this process's
// bundle identifier from its Info.plist) and hands the report to `done` on the main thread
// (Qt's event loop must run). Returns at once.
void startRecordSelfTest(const SelfTestOptions& options, std::function<void(RecordingReport)> done);

}  // namespace tolvane
