// Recording of the test game's 1280x720 window at 30 fps with its sound and
// the microphone, ours beside the ffmpeg command line grabbing the same
// window (x11grab with the window id, the game sink's monitor and the default
// source through pulse) with the same encoder settings (libx264
// veryfast/zerolatency, High profile, 4 Mbit/s, key frame every 60 frames,
// no B-frames; AAC 64 and 128 kbit/s), in alternating rounds. Each side
// records from a process of its own (ours: this program again with
// --record), so CPU time and peak resident memory have the same scope; the
// frames delivered are the video packets in each file against 30 a second.
// A last row is the capture alone: the same sources (grab, crop, scale, the
// game's sound, the microphone) into a handler that drops what it gets, in
// cores (CPU seconds per second), against nothing.
// Needs the X display and sound server of scripts/rig.sh:
//
//   bash scripts/rig.sh build/release/bench/bench_WindowRecording [--rounds N]
//
// TOLVANE_BENCH_SECONDS sets the length of each recording (default 60; runs
// of 20 s are too short to compare: start-up weighs in). The recorder's
// output is the window's own size here, so both sides encode the same pixels.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "TolvaneMacCapture/AVMicSource.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCapture/SCKScreenSource.hpp"
#include "bench/compare/Compare.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvane::bench;
using tolvane::MacRecordingSession;

constexpr int width = 1280;
constexpr int height = 720;
const std::string gameId = "com.tolvane.varirode.macos.testgame";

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

std::int64_t videoPackets(const fs::path& file) {
    const auto movie = tolvane::MovieReader::read(file);
    if (!movie) return 0;
    for (const auto& track : movie->tracks) {
        if (track.mediaType == "video") return track.packetCount;
    }
    return 0;
}

// The game's window framed into 1280x720, as the application's factory does.
std::shared_ptr<tolvane::ScreenSource> windowSource(std::int32_t pid, const std::string& bundleId) {
    tolvane::ResolvedTarget target = tolvane::CaptureTargetResolver::resolve(pid, bundleId, {}, 10);
    target.encodedSize = {width, height};
    target.tracker = tolvane::WindowTracker(pid, target.encodedSize);
    target.framing = *target.tracker.update(tolvane::WindowServer::windows(pid),
                                            tolvane::DisplayCache::shared().displays(), 0, true);
    return tolvane::SCKScreenSource::create(target);
}

// The child side of ours: one recording of `length` seconds into `file`.
int recordOnce(std::int32_t game, const fs::path& file, int length) {
    auto session =
        MacRecordingSession::create(file, game, gameId, std::nullopt, std::nullopt, windowSource);
    session->start();
    std::this_thread::sleep_for(std::chrono::seconds(length));
    session->stop(tolvane::MacRecordingWriter::hostNowNs());
    return 0;
}

// Takes every frame and sound buffer and drops it.
struct Dropper final : tolvane::ScreenSampleHandler {
    std::atomic<std::int64_t> frames{0};
    void screenFrame(const tolvane::SampleBuffer&) override { ++frames; }
    void gameAudio(const tolvane::SampleBuffer&) override {}
    void screenFailed(const std::string& message) override {
        std::fprintf(stderr, "capture failed: %s\n", message.c_str());
    }
};

// The child side of the capture alone: the sources run `length` seconds
// into the dropper.
int captureOnce(std::int32_t game, int length) {
    auto dropper = std::make_shared<Dropper>();
    const auto screen = windowSource(game, gameId);
    tolvane::AVMicSource mic;
    screen->start(dropper);
    mic.start([](const tolvane::SampleBuffer&, std::int64_t) {});
    std::this_thread::sleep_for(std::chrono::seconds(length));
    mic.stop();
    screen->stop();
    return dropper->frames.load() > 0 ? 0 : 1;
}

std::vector<std::string> ffmpegCommand(const std::string& window, int length,
                                       const fs::path& file) {
    return {
        "ffmpeg",     "-v",          "error",      "-y",
        "-f",         "x11grab",     "-framerate", "30",
        "-window_id", window,        "-i",         std::getenv("DISPLAY"),
        "-f",         "pulse",       "-i",         "game_out.monitor",
        "-f",         "pulse",       "-i",         "default",
        "-map",       "0:v",         "-map",       "2:a",
        "-map",       "1:a",         "-t",         std::to_string(length),
        "-c:v",       "libx264",     "-preset",    "veryfast",
        "-tune",      "zerolatency", "-profile:v", "high",
        "-b:v",       "4M",          "-g",         "60",
        "-bf",        "0",           "-pix_fmt",   "yuv420p",
        "-c:a",       "aac",         "-b:a:0",     "64k",
        "-ac:a:0",    "1",           "-b:a:1",     "128k",
        "-ar",        "48000",       "-movflags",  "+frag_keyframe+empty_moov+default_base_moof",
        file.string()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--record")
        return recordOnce(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::string(argv[1]) == "--capture")
        return captureOnce(std::atoi(argv[2]), std::atoi(argv[3]));
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr,
                     "bench_WindowRecording: needs the display and sound server of "
                     "scripts/rig.sh\n");
        return 1;
    }
    const int rounds = roundsFrom(argc, argv, 2);
    const int length = seconds();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path folder =
        fs::temp_directory_path() / ("tolvane-bench-recording-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const pid_t game =
        spawn({TOLVANE_BENCH_TESTGAME, "--at", "0,0", "--size", "1280x720", "--tone", "1000"});
    const auto stopGame = [&] {
        kill(game, SIGKILL);
        waitpid(game, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    try {
        std::vector<tolvane::WindowCandidate> windows;
        for (int i = 0; i < 500 && windows.empty(); ++i) {
            std::this_thread::sleep_for(20ms);
            windows = tolvane::WindowServer::windows(game);
        }
        if (windows.empty()) throw std::runtime_error("the test game shows no window");
        const std::string window = std::to_string(windows.front().windowID);
        const std::string label = "record window " + std::to_string(length) + " s 1280x720";
        const std::string peer = "ffmpeg x11grab + pulse";
        Row cpu{label + ": CPU", peer, "s", false, {}, "capture + encode, whole process"};
        Row frames{label + ": frames delivered", peer, "%", true, {}, "of 30 a second"};
        Row peak{label + ": peak memory", peer, "MiB", false, {}, "whole process"};
        Row capture{"capture alone (no encoding): CPU",       "nothing", "cores", false, {},
                    "grab, crop, scale, both sounds; dropped"};
        const double expected = 30.0 * length;
        const auto ours = [&](int round) {
            const fs::path file = folder / ("ours-" + std::to_string(round) + ".mp4");
            const Cost cost = measureChild(
                {self, "--record", std::to_string(game), file.string(), std::to_string(length)});
            const double delivered = 100.0 * static_cast<double>(videoPackets(file)) / expected;
            fs::remove(file);
            return std::pair(cost, delivered);
        };
        const auto theirs = [&](int round) {
            const fs::path file = folder / ("ffmpeg-" + std::to_string(round) + ".mp4");
            const Cost cost = measureChild(ffmpegCommand(window, length, file));
            const double delivered = 100.0 * static_cast<double>(videoPackets(file)) / expected;
            fs::remove(file);
            return std::pair(cost, delivered);
        };
        for (int r = 0; r < rounds; ++r) {
            std::pair<Cost, double> a, b;
            if (r % 2 == 0) {
                a = ours(r);
                b = theirs(r);
            } else {
                b = theirs(r);
                a = ours(r);
            }
            cpu.rounds.emplace_back(a.first.cpuSeconds, b.first.cpuSeconds);
            frames.rounds.emplace_back(a.second, b.second);
            peak.rounds.emplace_back(a.first.peakMiB, b.first.peakMiB);
            const Cost alone =
                measureChild({self, "--capture", std::to_string(game), std::to_string(length)});
            capture.rounds.emplace_back(alone.cpuSeconds / alone.wallSeconds, -1);
        }
        cpu.print();
        frames.print();
        peak.print();
        capture.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_WindowRecording: %s\n", e.what());
        stopGame();
        return 1;
    }
    stopGame();
    return 0;
}
