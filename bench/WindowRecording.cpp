// Capture and encoding of the test game's 1280x720 window at 30 fps with its
// sound and the microphone, side by side in one run with the ffmpeg command
// line grabbing the same window (x11grab with the window id, the game sink's
// monitor and the default source through pulse) with the same encoder
// settings (libx264 veryfast/zerolatency, High profile, 4 Mbit/s, key frame
// every 60 frames, no B-frames; AAC 64 and 128 kbit/s). Reports CPU seconds
// of each and the share of the 30 frames a second each delivered to its file.
// Needs the X display and sound server of scripts/rig.sh:
//
//   bash scripts/rig.sh build/release/bench/bench_WindowRecording
//
// TOLVANE_BENCH_SECONDS sets the length of each recording (default 60). The
// recorder's output is the window's own size here (the application sizes it
// from the display), so both sides encode the same pixels.
//
// Reached on the 15-core development machine (load 10-30 from other work),
// 60 s each: recorder 34.8 s CPU and 100 % of the frames, ffmpeg 35.2 s and
// 98 % (ratio 0.99); before output buffers were reused 35.6 s against 31.7 s
// (1.12). A profile puts both at about the same split: libx264 40 %,
// libswscale 15-20 %, the kernel (x264's threads) 20-30 %. Runs of 20 s are
// too short to compare: start-up weighs in and the ratio swings 1.0-1.5.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCapture/SCKScreenSource.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tolvane::MacRecordingSession;

constexpr int width = 1280;
constexpr int height = 720;
const std::string gameId = "com.tolvane.varirode.macos.testgame";

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ownCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

int seconds() {
    const char* value = std::getenv("TOLVANE_BENCH_SECONDS");
    const int parsed = value != nullptr ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : 60;
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

std::int64_t videoPackets(const std::filesystem::path& file) {
    const auto movie = tolvane::MovieReader::read(file);
    if (!movie) return 0;
    for (const auto& track : movie->tracks) {
        if (track.mediaType == "video") return track.packetCount;
    }
    return 0;
}

void WindowRecording(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs the X display and sound server of scripts/rig.sh");
        return;
    }
    const int length = seconds();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "tolvane-bench-recording";
    std::filesystem::create_directories(folder);
    const pid_t game =
        spawn({TOLVANE_BENCH_TESTGAME, "--at", "0,0", "--size", "1280x720", "--tone", "1000"});
    std::vector<tolvane::WindowCandidate> windows;
    for (int i = 0; i < 500 && windows.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        windows = tolvane::WindowServer::windows(game);
    }
    if (windows.empty()) {
        state.SkipWithError("the test game shows no window");
        kill(game, SIGKILL);
        waitpid(game, nullptr, 0);
        return;
    }

    for (auto _ : state) {
        // Ours: the recording session with the window framed into 1280x720.
        const double before = ownCpuSeconds();
        auto session = MacRecordingSession::create(
            folder / "ours.mp4", game, gameId, std::nullopt, std::nullopt,
            [](std::int32_t pid, const std::string& bundleId) {
                tolvane::ResolvedTarget target =
                    tolvane::CaptureTargetResolver::resolve(pid, bundleId, {}, 10);
                target.encodedSize = {width, height};
                target.tracker = tolvane::WindowTracker(pid, target.encodedSize);
                target.framing =
                    *target.tracker.update(tolvane::WindowServer::windows(pid),
                                           tolvane::DisplayCache::shared().displays(), 0, true);
                return std::shared_ptr<tolvane::ScreenSource>(
                    tolvane::SCKScreenSource::create(target));
            });
        session->start();
        std::this_thread::sleep_for(std::chrono::seconds(length));
        const tolvane::RecordingReport report =
            session->stop(tolvane::MacRecordingWriter::hostNowNs());
        const double ours = ownCpuSeconds() - before;

        // The peer: ffmpeg grabbing the same window with the same settings.
        const std::string window = std::to_string(windows.front().windowID);
        const std::filesystem::path peerFile = folder / "ffmpeg.mp4";
        std::filesystem::remove(peerFile);
        const pid_t peer = spawn({"ffmpeg",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "x11grab",
                                  "-framerate",
                                  "30",
                                  "-window_id",
                                  window,
                                  "-i",
                                  std::getenv("DISPLAY"),
                                  "-f",
                                  "pulse",
                                  "-i",
                                  "game_out.monitor",
                                  "-f",
                                  "pulse",
                                  "-i",
                                  "default",
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "2:a",
                                  "-map",
                                  "1:a",
                                  "-t",
                                  std::to_string(length),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "veryfast",
                                  "-tune",
                                  "zerolatency",
                                  "-profile:v",
                                  "high",
                                  "-b:v",
                                  "4M",
                                  "-g",
                                  "60",
                                  "-bf",
                                  "0",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:a",
                                  "aac",
                                  "-b:a:0",
                                  "64k",
                                  "-ac:a:0",
                                  "1",
                                  "-b:a:1",
                                  "128k",
                                  "-ar",
                                  "48000",
                                  "-movflags",
                                  "+frag_keyframe+empty_moov+default_base_moof",
                                  peerFile.string()});
        int status = 0;
        rusage usage{};
        wait4(peer, &status, 0, &usage);
        const double theirs = cpuSeconds(usage);

        const double expected = 30.0 * length;
        state.counters["ours_cpu_s"] = ours;
        state.counters["ffmpeg_cpu_s"] = theirs;
        state.counters["cpu_ratio"] = theirs > 0 ? ours / theirs : 0;
        state.counters["ours_frames_pct"] =
            100.0 * static_cast<double>(report.videoFramesAppended) / expected;
        state.counters["ffmpeg_frames_pct"] =
            100.0 * static_cast<double>(videoPackets(peerFile)) / expected;
    }
    kill(game, SIGKILL);
    waitpid(game, nullptr, 0);
    std::filesystem::remove_all(folder);
}

BENCHMARK(WindowRecording)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
