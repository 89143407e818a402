// The movie writer encoding 30 s of 1920x1080 BGRA frames at 30 fps with a
// mono and a stereo sound track, beside the ffmpeg command line encoding the
// same raw frames and sound with the same settings (libx264 veryfast,
// zerolatency, High profile, 4 Mbit/s, a key frame every 60 frames, no
// B-frames, the writer's number of frame threads; AAC 64 and 128 kbit/s; the
// same fragmented MP4 flags). The writer converts colour in slices on
// threads of its own; ffmpeg converts on its main thread.
//
// Both sides are processes of their own that read the raw frames from a pipe
// written by this program (ours: this program again with --writer), so CPU
// time, wall time and peak resident memory have the same scope. Two ways of
// feeding, in alternating order:
//   - as fast as each side takes them: CPU, wall time, the real-time factor
//     (media seconds per wall second) and peak memory;
//   - at 30 frames a second on the wall clock, as a capture delivers them
//     (one round, 30 s a side): CPU, peak memory, frames our writer dropped
//     because the encoder had not caught up (ffmpeg never drops; it stalls
//     its pipe instead), and how long each side still needs after the last
//     frame arrived.
// Fed at once, frames wait in the writer's queue up to its limit, so its
// peak there is the worst case of a recording that falls behind.
// Sixteen distinct frames (a moving pattern, 133 MB) are made once, by this
// process only, and cycled; the sound is read from raw files by both sides.
//
//   bench_MovieWriter [--rounds N]     (rows as JSON lines; bench/run.sh)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "TolvaneMacCapture/AudioSamples.hpp"
#include "TolvaneMacCapture/MacRecordingWriter.hpp"
#include "bench/compare/Compare.hpp"
#include "tests/support/PatientAssetWriter.hpp"
#include "tests/support/ThrottledQueue.hpp"

// Large blocks, the frame buffers among them, start on a 64-byte boundary,
// as ffmpeg's packet buffers do (glibc puts a block of 8 MB 16 bytes past a
// page boundary). The kernel copies a pipe's page-aligned data to a
// destination 16 bytes into a cache line at about half the speed (on this
// machine 7.2 against 3.9 ms of CPU a 1080p frame), which would be charged to
// our side alone.
void* operator new(std::size_t size) {
    constexpr std::size_t large = std::size_t{1} << 20;
    void* p = nullptr;
    if (size >= large) {
        if (::posix_memalign(&p, 64, size) != 0) p = nullptr;
    } else {
        p = std::malloc(size == 0 ? 1 : size);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// GCC takes free() inside operator delete for a mismatch with operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using tolvane::AudioSamples;
using tolvane::MacRecordingWriter;
using tolvane::SampleBuffer;
using tolvane::test::ThrottledQueue;
using namespace tolvane::bench;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
constexpr int seconds = 30;
constexpr int frames = fps * seconds;
constexpr int distinctFrames = 16;
constexpr std::int64_t sec = 1'000'000'000;
constexpr std::int64_t audioChunk = 480;  // 10 ms
constexpr std::int64_t audioFrames = 48'000LL * seconds;

struct Media {
    std::vector<std::int16_t> mic;  // mono 16-bit
    std::vector<float> game;        // stereo float, interleaved
};

// The sound of both tracks; written to raw files that both sides read.
const Media& media() {
    static const Media m = [] {
        Media out;
        out.mic.resize(audioFrames);
        out.game.resize(audioFrames * 2);
        for (std::int64_t i = 0; i < audioFrames; ++i) {
            const double t = static_cast<double>(i) / 48'000;
            out.mic[i] =
                static_cast<std::int16_t>(0.3 * 32'767 * std::sin(2 * std::numbers::pi * 440 * t));
            out.game[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
            out.game[2 * i + 1] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 550 * t));
        }
        return out;
    }();
    return m;
}

// The distinct frames the feeder cycles through (only this process holds them).
const std::vector<SampleBuffer::Bytes>& pixels() {
    static const std::vector<SampleBuffer::Bytes> frames = [] {
        std::vector<SampleBuffer::Bytes> out;
        for (int f = 0; f < distinctFrames; ++f) {
            auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) *
                                                                  height * 4);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    auto* p = px->data() + (static_cast<std::size_t>(y) * width + x) * 4;
                    const int v = (x + 2 * y + f * 12) % 256;
                    p[0] = static_cast<std::uint8_t>(v);
                    p[1] = static_cast<std::uint8_t>((x / 8 + f * 3) % 256);
                    p[2] = static_cast<std::uint8_t>((y / 8) % 256);
                    p[3] = 255;
                }
            }
            out.push_back(px);
        }
        return out;
    }();
    return frames;
}

// One 10 ms buffer of a track, read from its raw file as ffmpeg reads it.
SampleBuffer audioBuffer(int fd, bool game, std::int64_t first) {
    const std::size_t bytes = static_cast<std::size_t>(audioChunk) * (game ? 8 : 2);
    std::vector<std::uint8_t> raw(bytes);
    if (::pread(fd, raw.data(), bytes, static_cast<off_t>(first) * (game ? 8 : 2)) !=
        static_cast<ssize_t>(bytes)) {
        throw std::runtime_error("short read of the sound");
    }
    if (!game) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(raw));
        return *SampleBuffer::makeAudio(AudioSamples::micFormat(), data, audioChunk,
                                        first * sec / 48'000);
    }
    // The game's sound arrives planar.
    auto data = std::make_shared<std::vector<std::uint8_t>>(bytes);
    const auto* interleaved = reinterpret_cast<const float*>(raw.data());
    auto* planes = reinterpret_cast<float*>(data->data());
    for (std::int64_t i = 0; i < audioChunk; ++i) {
        planes[i] = interleaved[2 * i];
        planes[audioChunk + i] = interleaved[2 * i + 1];
    }
    return *SampleBuffer::makeAudio(AudioSamples::gameFormat(), data, audioChunk,
                                    first * sec / 48'000);
}

bool readAll(int fd, std::uint8_t* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, into + done, count - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The child side of ours: the writer fed from standard input as frames
// arrive. Patient: it waits for the encoder rather than drop (as fast as
// fed); otherwise the writer's own back-pressure drops frames that find the
// encoder behind, as in a recording. Writes "appended dropped" to `result`.
int writerChild(const fs::path& out, const fs::path& result, bool patient) {
    const int micFD = ::open((out.parent_path() / "mic.raw").c_str(), O_RDONLY | O_CLOEXEC);
    const int gameFD = ::open((out.parent_path() / "game.raw").c_str(), O_RDONLY | O_CLOEXEC);
    if (micFD < 0 || gameFD < 0) return 2;
    auto queue = std::make_shared<ThrottledQueue>();
    const std::int64_t t0 = 1'000 * sec;
    // The environment is built in place, so the writer holds the only other
    // reference to the queue.
    auto w = MacRecordingWriter::create(MacRecordingWriter::Config(out, width, height), [&] {
        MacRecordingWriter::Environment env;
        env.enqueue = [queue](std::function<void()> job) { queue->enqueue(std::move(job)); };
        if (patient) {
            env.makeAssetWriter =
                [](const MacRecordingWriter::Config& c) -> std::unique_ptr<tolvane::AssetWriter> {
                return std::make_unique<tolvane::test::PatientAssetWriter>(
                    tolvane::makeMP4AssetWriter(c.url, tolvane::MP4WriterOptions{}));
            };
        }
        return env;
    }());
    std::int64_t nextAudio = 0;
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 4;
    // Frame buffers are reused once the writer has let go of them, as a
    // capture reuses its shared-memory images (and ffmpeg its packets).
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pool;
    const auto freeBuffer = [&] {
        for (const auto& buffer : pool) {
            if (buffer.use_count() == 1) return buffer;
        }
        pool.push_back(std::make_shared<std::vector<std::uint8_t>>(frameBytes));
        return pool.back();
    };
    for (int f = 0; f < frames; ++f) {
        auto px = freeBuffer();
        if (!readAll(STDIN_FILENO, px->data(), frameBytes)) return 3;
        const std::int64_t at = t0 + static_cast<std::int64_t>(f) * sec / fps;
        auto frame = *SampleBuffer::makeVideo({width, height, width * 4}, px, at, sec / fps);
        w->appendVideo(frame, at);
        const std::int64_t audioUntil = static_cast<std::int64_t>(f + 1) * 48'000 / fps;
        for (; nextAudio < audioUntil; nextAudio += audioChunk) {
            const std::int64_t audioAt = t0 + nextAudio * sec / 48'000;
            w->appendMic(audioBuffer(micFD, false, nextAudio), audioAt);
            w->appendGame(audioBuffer(gameFD, true, nextAudio), audioAt);
        }
        // As fast as fed: hold no more than a few frames in the queue.
        if (patient) queue->waitBelow(8);
    }
    std::promise<MacRecordingWriter::Finished> done;
    w->finish(t0 + seconds * sec,
              [&](const MacRecordingWriter::Finished& r) { done.set_value(r); });
    const auto finished = done.get_future().get();
    // The last queued job holds the writer; wait until it has let go.
    std::weak_ptr<MacRecordingWriter> gone = w;
    w.reset();
    // The writer lets go of its copy of the queue after it expired: the queue
    // must not be left to take itself down on its own thread.
    while (!gone.expired() || queue.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ofstream(result) << finished.counters.videoAppended << " "
                          << finished.counters.videoDropped << "\n";
    return finished.error ? 4 : 0;
}

// Writes the frames to a child's pipe, paced at `fps` on the wall clock or
// as fast as the child reads.
void feed(int fd, bool paced) {
    const auto& images = pixels();
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        if (paced) std::this_thread::sleep_until(start + std::chrono::nanoseconds(f * sec / fps));
        const auto& px = *images[f % distinctFrames];
        std::size_t done = 0;
        while (done < px.size()) {
            const ssize_t n = ::write(fd, px.data() + done, px.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
}

// The writer's libx264 frame threads: half the cores, from 2 to 6.
int encoderThreads() {
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 6);
}

std::vector<std::string> ffmpegArgs(const fs::path& dir) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return {"ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-y",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "bgra",
            "-s",
            size,
            "-r",
            std::to_string(fps),
            "-i",
            "pipe:0",
            "-f",
            "s16le",
            "-ar",
            "48000",
            "-ac",
            "1",
            "-i",
            (dir / "mic.raw").string(),
            "-f",
            "f32le",
            "-ar",
            "48000",
            "-ac",
            "2",
            "-i",
            (dir / "game.raw").string(),
            "-map",
            "0:v",
            "-map",
            "1:a",
            "-map",
            "2:a",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-tune",
            "zerolatency",
            "-profile:v",
            "high",
            "-b:v",
            "4000000",
            "-g",
            "60",
            "-bf",
            "0",
            "-threads",
            std::to_string(encoderThreads()),
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-b:a:0",
            "64k",
            "-b:a:1",
            "128k",
            "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof",
            "-frag_duration",
            "10000000",
            (dir / "ffmpeg.mp4").string()};
}

struct Run {
    Cost cost;
    int dropped = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--writer") {
        return writerChild(argv[2], argv[3], std::string(argv[4]) == "patient");
    }
    const int rounds = roundsFrom(argc, argv, 3);
    const fs::path dir = fs::temp_directory_path() / ("movie-bench-" + std::to_string(getpid()));
    try {
        if (!have("ffmpeg")) throw std::runtime_error("ffmpeg is not installed");
        fs::create_directories(dir);
        const Media& m = media();
        pixels();
        std::ofstream(dir / "mic.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(m.mic.data()),
                   static_cast<std::streamsize>(m.mic.size() * 2));
        std::ofstream(dir / "game.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(m.game.data()),
                   static_cast<std::streamsize>(m.game.size() * 4));
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const auto ours = [&](bool paced) {
            const fs::path result = dir / "result.txt";
            Run run;
            run.cost = measureChild({self, "--writer", (dir / "writer.mp4").string(),
                                     result.string(), paced ? "recording" : "patient"},
                                    [&](int fd) { feed(fd, paced); });
            int appended = 0;
            std::ifstream(result) >> appended >> run.dropped;
            return run;
        };
        const auto theirs = [&](bool paced) {
            Run run;
            run.cost = measureChild(ffmpegArgs(dir), [&](int fd) { feed(fd, paced); });
            return run;
        };
        const std::string peer = "ffmpeg command line";
        const std::string fast = "movie 30 s 1080p30, fed at once: ";
        const std::string live = "movie 30 s 1080p30, fed at 30 fps: ";
        Row cpu{fast + "CPU", peer, "s", false, {}, ""};
        Row wall{fast + "wall", peer, "s", false, {}, ""};
        Row factor{fast + "real-time factor", peer, "x", true, {}, "media seconds per wall second"};
        Row peak{fast + "peak memory", peer, "MiB", false, {}, ""};
        Row liveCpu{live + "CPU", peer, "s", false, {}, ""};
        Row livePeak{live + "peak memory", peer, "MiB", false, {}, ""};
        Row dropped{live + "frames dropped",
                    peer,
                    "frames",
                    false,
                    {},
                    "ffmpeg cannot drop: it stalls its input instead"};
        Row lag{live + "time after the last frame",  peer, "s", false, {},
                "wall time less the 30 s of feeding"};
        for (int r = 0; r < rounds; ++r) {
            const bool oursFirst = r % 2 == 0;
            Run a, b;
            if (oursFirst) {
                a = ours(false);
                b = theirs(false);
            } else {
                b = theirs(false);
                a = ours(false);
            }
            cpu.rounds.emplace_back(a.cost.cpuSeconds, b.cost.cpuSeconds);
            wall.rounds.emplace_back(a.cost.wallSeconds, b.cost.wallSeconds);
            factor.rounds.emplace_back(seconds / a.cost.wallSeconds, seconds / b.cost.wallSeconds);
            peak.rounds.emplace_back(a.cost.peakMiB, b.cost.peakMiB);
        }
        // Real time costs its full 30 s a side, so one round.
        const Run a = ours(true);
        const Run b = theirs(true);
        liveCpu.rounds.emplace_back(a.cost.cpuSeconds, b.cost.cpuSeconds);
        livePeak.rounds.emplace_back(a.cost.peakMiB, b.cost.peakMiB);
        dropped.rounds.emplace_back(a.dropped, 0);
        lag.rounds.emplace_back(a.cost.wallSeconds - seconds, b.cost.wallSeconds - seconds);
        for (const Row* row : {&cpu, &wall, &factor, &peak, &liveCpu, &livePeak, &dropped, &lag})
            row->print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_MovieWriter: %s\n", e.what());
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
