// The movie writer encoding 30 s of 1920x1080 BGRA frames at 30 fps with a
// mono and a stereo audio track, side by side in one run with the ffmpeg
// command line encoding the same raw frames and sound with the same settings
// (libx264 veryfast/zerolatency, High profile, 4 Mbit/s, key frame every 60
// frames, no B-frames; AAC 64 and 128 kbit/s; the same fragmented MP4 flags).
// Reports CPU seconds of each, their ratio (writer / ffmpeg) and the writer's
// peak resident memory above what the benchmark itself holds.
//
//   build/release/bench/bench_MovieWriter   (about 3 minutes)
//
// Sixteen distinct frames (a moving pattern, 133 MB) are made once and cycled;
// ffmpeg reads them from a pipe, so only its own process's CPU is counted.
//
// Reached on the 15-core development machine while other builds ran (load
// 5-20): writer 49-59 s CPU, ffmpeg 48-62 s, ratio 0.93-1.13 over four runs
// (0.93 and 0.94 in the two quietest); a profile shows the same split in both
// (libx264 about 80%, libswscale 15%). Writer peak 87-89 MiB above the
// benchmark's own frames; files of 15.8 and 16.1 MB. Neither kept 1080p30 in
// real time at that load (writer 34-50 s, ffmpeg 27-41 s for 30 s of media).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "TolvaneMacCapture/AudioSamples.hpp"
#include "TolvaneMacCapture/MacRecordingWriter.hpp"
#include "tests/support/PatientAssetWriter.hpp"
#include "tests/support/ThrottledQueue.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::AudioSamples;
using tolvane::MacRecordingWriter;
using tolvane::SampleBuffer;
using tolvane::test::ThrottledQueue;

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
    std::vector<SampleBuffer::Bytes> pixels;
    std::vector<std::int16_t> mic;  // mono 16-bit
    std::vector<float> game;        // stereo float, interleaved
};

const Media& media() {
    static const Media m = [] {
        Media out;
        for (int f = 0; f < distinctFrames; ++f) {
            auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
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
            out.pixels.push_back(px);
        }
        out.mic.resize(audioFrames);
        out.game.resize(audioFrames * 2);
        for (std::int64_t i = 0; i < audioFrames; ++i) {
            const double t = static_cast<double>(i) / 48'000;
            out.mic[i] = static_cast<std::int16_t>(0.3 * 32'767 * std::sin(2 * std::numbers::pi * 440 * t));
            out.game[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
            out.game[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 550 * t));
        }
        return out;
    }();
    return m;
}

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// Resident-set figures of this process in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return 0;
}

SampleBuffer audioBuffer(bool game, std::int64_t first) {
    const Media& m = media();
    if (!game) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(audioChunk * 2);
        std::memcpy(data->data(), m.mic.data() + first, audioChunk * 2);
        return *SampleBuffer::makeAudio(AudioSamples::micFormat(), data, audioChunk, first * sec / 48'000);
    }
    auto data = std::make_shared<std::vector<std::uint8_t>>(audioChunk * 8);
    auto* planes = reinterpret_cast<float*>(data->data());
    for (std::int64_t i = 0; i < audioChunk; ++i) {
        planes[i] = m.game[2 * (first + i)];
        planes[audioChunk + i] = m.game[2 * (first + i) + 1];
    }
    return *SampleBuffer::makeAudio(AudioSamples::gameFormat(), data, audioChunk, first * sec / 48'000);
}

// CPU seconds of this process while the writer encodes the whole movie.
double runWriter(const fs::path& out, long& peakKiB) {
    const Media& m = media();
    auto queue = std::make_shared<ThrottledQueue>();
    MacRecordingWriter::Environment env;
    env.enqueue = [queue](std::function<void()> job) { queue->enqueue(std::move(job)); };
    // Frames are offered faster than real time: wait for the encoder rather than drop.
    env.makeAssetWriter = [](const MacRecordingWriter::Config& c) -> std::unique_ptr<tolvane::AssetWriter> {
        return std::make_unique<tolvane::test::PatientAssetWriter>(
            tolvane::makeMP4AssetWriter(c.url, tolvane::MP4WriterOptions{}));
    };
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // restart the peak-RSS count from here
    }
    const long baseKiB = statusKiB("VmRSS:");
    const double cpu0 = selfCpuSeconds();
    const std::int64_t t0 = 1'000 * sec;
    auto w = MacRecordingWriter::create(MacRecordingWriter::Config(out, width, height), env);
    std::int64_t nextAudio = 0;
    for (int f = 0; f < frames; ++f) {
        const std::int64_t at = t0 + static_cast<std::int64_t>(f) * sec / fps;
        auto frame = *SampleBuffer::makeVideo({width, height, width * 4}, m.pixels[f % distinctFrames], at, sec / fps);
        w->appendVideo(frame, at);
        const std::int64_t audioUntil = static_cast<std::int64_t>(f + 1) * 48'000 / fps;
        for (; nextAudio < audioUntil; nextAudio += audioChunk) {
            const std::int64_t audioAt = t0 + nextAudio * sec / 48'000;
            w->appendMic(audioBuffer(false, nextAudio), audioAt);
            w->appendGame(audioBuffer(true, nextAudio), audioAt);
        }
        queue->waitBelow(8);
    }
    std::promise<MacRecordingWriter::Finished> done;
    w->finish(t0 + seconds * sec, [&](const MacRecordingWriter::Finished& r) { done.set_value(r); });
    const auto result = done.get_future().get();
    // The last queued job holds the writer; wait until it has let go, so the
    // queue is not left to take itself down on its own thread.
    std::weak_ptr<MacRecordingWriter> gone = w;
    w.reset();
    while (!gone.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu = selfCpuSeconds() - cpu0;
    peakKiB = statusKiB("VmHWM:") - baseKiB;
    if (result.error || result.counters.videoAppended != frames) {
        std::fprintf(stderr, "writer: %s, %d frames\n", result.error.value_or("ok").c_str(),
                     result.counters.videoAppended);
        return -1;
    }
    return cpu;
}

// CPU seconds of an ffmpeg process encoding the same media with the same settings.
double runFfmpeg(const fs::path& dir) {
    const Media& m = media();
    const fs::path micRaw = dir / "mic.raw";
    const fs::path gameRaw = dir / "game.raw";
    std::ofstream(micRaw, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.mic.data()), static_cast<std::streamsize>(m.mic.size() * 2));
    std::ofstream(gameRaw, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.game.data()), static_cast<std::streamsize>(m.game.size() * 4));
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-v", "error", "-y",
        "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r", std::to_string(fps), "-i", "pipe:0",
        "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", micRaw.string(),
        "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", gameRaw.string(),
        "-map", "0:v", "-map", "1:a", "-map", "2:a",
        "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
        "-b:v", "4000000", "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a:0", "64k", "-b:a:1", "128k",
        "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "10000000",
        (dir / "ffmpeg.mp4").string()};
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    close(pipeFds[0]);
    signal(SIGPIPE, SIG_IGN);
    bool ok = child > 0;
    for (int f = 0; ok && f < frames; ++f) {
        const auto& px = *m.pixels[f % distinctFrames];
        std::size_t done = 0;
        while (done < px.size()) {
            const ssize_t n = write(pipeFds[1], px.data() + done, px.size() - done);
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    close(pipeFds[1]);
    int status = 0;
    rusage usage{};
    if (child > 0) wait4(child, &status, 0, &usage);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return cpuSeconds(usage);
}

void BM_WriterVersusFfmpeg(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("movie-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    media();
    double writerCpu = 0;
    double ffmpegCpu = 0;
    long peakKiB = 0;
    double writerWall = 0;
    double ffmpegWall = 0;
    // The machine may be shared: alternate the two twice and keep the best of each.
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            long peak = 0;
            const auto a = std::chrono::steady_clock::now();
            const double w = runWriter(dir / "writer.mp4", peak);
            const auto b = std::chrono::steady_clock::now();
            const double f = runFfmpeg(dir);
            const auto c = std::chrono::steady_clock::now();
            if (w < 0 || f < 0) {
                writerCpu = ffmpegCpu = -1;
                break;
            }
            if (round == 0 || w < writerCpu) {
                writerCpu = w;
                writerWall = std::chrono::duration<double>(b - a).count();
            }
            if (round == 0 || f < ffmpegCpu) {
                ffmpegCpu = f;
                ffmpegWall = std::chrono::duration<double>(c - b).count();
            }
            peakKiB = std::max(peakKiB, peak);
        }
    }
    if (writerCpu < 0 || ffmpegCpu < 0) state.SkipWithError("an encoder failed (is ffmpeg installed?)");
    state.counters["writer_cpu_s"] = writerCpu;
    state.counters["ffmpeg_cpu_s"] = ffmpegCpu;
    state.counters["writer_wall_s"] = writerWall;
    state.counters["ffmpeg_wall_s"] = ffmpegWall;
    state.counters["cpu_ratio"] = ffmpegCpu > 0 ? writerCpu / ffmpegCpu : 0;
    state.counters["writer_peak_MiB"] = static_cast<double>(peakKiB) / 1024;
    state.counters["writer_MB"] = static_cast<double>(fs::file_size(dir / "writer.mp4")) / 1e6;
    std::error_code ec;
    state.counters["ffmpeg_MB"] = static_cast<double>(fs::file_size(dir / "ffmpeg.mp4", ec)) / 1e6;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_WriterVersusFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
