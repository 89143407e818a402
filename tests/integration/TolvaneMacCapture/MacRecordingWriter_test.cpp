// Real recordings written with FFmpeg and read back with the movie reader and
// the ffprobe command.

#include "TolvaneMacCapture/MacRecordingWriter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include "HostKit/Media/MovieReader.hpp"
#include "TolvaneMacCapture/AudioSamples.hpp"
#include "tests/support/PatientAssetWriter.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/ThrottledQueue.hpp"

namespace tolvane {
namespace {

using test::ThrottledQueue;

// Synthetic video frames and tones on a made-up clock go into a MacRecordingWriter, and the cases
// compare its counters, its error and the resulting file with numbers worked out beforehand.
// feed() calls the append methods in time order, finishAndWait() turns the finish callback into a
// plain result, and ffprobe() and MovieReader then look at the file. Times passed to feed() are
// relative to t0, while the writer's own calls take t0 plus that time. Two cases fork, because
// being killed and a file size limit act on a whole process, and the child reports through a pipe.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t sec = 1'000'000'000;
constexpr int width = 160;
constexpr int height = 90;
// Rounds down to 33,333,333 ns, so thirty of these fall 10 ns short of a second. feed() therefore
// computes each time from the frame number instead of adding this up.
constexpr std::int64_t frameNs = sec / 30;
// At 48 kHz, 480 frames last exactly 10 ms, which is the step feed() uses for audio. Changing one
// without the other would leave gaps or overlaps in the sound.
constexpr std::int64_t audioFrames = 480;  // 10 ms buffers
// Host times start well away from zero, as the monotonic clock does.
constexpr std::int64_t t0 = 5'000 * sec;

// A diagonal pattern that moves a few pixels each frame.
SampleBuffer patternFrame(int index, std::int64_t ptsNs, int w = width, int h = height) {
    // Four bytes a pixel and no padding at the row ends, matching the stride of w * 4 given to
    // makeVideo below.
    auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* p = px->data() + (static_cast<std::size_t>(y) * w + x) * 4;
            // v stays within 0 to 63, so v * 4 is at most 252 and fits a byte. The index moves the
            // pattern by 4 a frame, so it repeats after 16 frames.
            const int v = (x + y + index * 4) % 64;
            p[0] = static_cast<std::uint8_t>(v * 4);
            p[1] = static_cast<std::uint8_t>(255 - v * 4);
            p[2] = static_cast<std::uint8_t>((index * 3) % 256);
            p[3] = 255;
        }
    }
    return *SampleBuffer::makeVideo({w, h, w * 4}, px, ptsNs, frameNs);
}

// A continuous tone: sample n of the whole stream, so buffers join without clicks.
SampleBuffer toneBuffer(const AudioStreamBasicDescription& f, double hz, std::int64_t firstFrame,
                        std::int64_t ptsNs) {
    const std::size_t channels = f.channelsPerFrame;
    const bool isFloat = (f.formatFlags & kAudioFormatFlagIsFloat) != 0;
    // Room for every channel: 4 bytes a sample for float, 2 for 16-bit integers.
    auto data =
        std::make_shared<std::vector<std::uint8_t>>(audioFrames * channels * (isFloat ? 4 : 2));
    for (std::int64_t i = 0; i < audioFrames; ++i) {
        // The phase comes from the position in the whole stream. A 440 Hz tone makes 4.4 cycles in
        // 10 ms, so restarting at zero in each buffer would jump at every join. The amplitude 0.4
        // is the peak the first case expects in the counters.
        const double s = 0.4 * std::sin(2 * std::numbers::pi * hz *
                                        static_cast<double>(firstFrame + i) / f.sampleRate);
        for (std::size_t c = 0; c < channels; ++c) {
            if (isFloat) {
                // Float samples are planar: all of channel 0, then all of channel 1, so channel 1
                // starts at index 480. The integer branch interleaves the channels frame by frame
                // instead.
                reinterpret_cast<float*>(data->data())[c * audioFrames + i] = static_cast<float>(s);
            } else {
                reinterpret_cast<std::int16_t*>(data->data())[i * channels + c] =
                    static_cast<std::int16_t>(s * 32'767);
            }
        }
    }
    return *SampleBuffer::makeAudio(f, data, audioFrames, ptsNs);
}

// Offers `fromNs`..`toNs` (host times relative to t0) of synthetic media in time order.
void feed(MacRecordingWriter& w, std::int64_t fromNs, std::int64_t toNs,
          const std::function<void()>& between = {}) {
    // Frame k lies at k / 30 s exactly (rounded down to the nanosecond).
    std::int64_t nextVideo = (fromNs * 30 + sec - 1) / sec;
    // Rounds up to the next 10 ms step, as the line above does for frames. Starting at 2.5 s gives
    // audio buffer 250 and frame 75. The range includes its start and excludes its end, so
    // consecutive calls neither repeat nor skip media.
    std::int64_t nextAudio = (fromNs / ms + 9) / 10;
    for (;;) {
        const std::int64_t videoAt = nextVideo * sec / 30;
        const std::int64_t audioAt = nextAudio * 10 * ms;
        // Both kinds must have reached the end. If only one has, the other has the earlier time
        // and is chosen below, so nothing at or after toNs is offered.
        if (videoAt >= toNs && audioAt >= toNs) break;
        // On a tie the video goes first, so a feed from 0 opens with frame 0 and then the audio of
        // the same instant.
        if (videoAt <= audioAt) {
            w.appendVideo(patternFrame(static_cast<int>(nextVideo), t0 + videoAt), t0 + videoAt);
            ++nextVideo;
        } else {
            const std::int64_t sample = nextAudio * audioFrames;
            w.appendMic(toneBuffer(AudioSamples::micFormat(), 440, sample, t0 + audioAt),
                        t0 + audioAt);
            w.appendGame(toneBuffer(AudioSamples::gameFormat(), 660, sample, t0 + audioAt),
                         t0 + audioAt);
            ++nextAudio;
        }
        // Runs after each step, meaning one frame or one pair of audio buffers. The child that
        // writes until killed uses it to hold back when its queue fills up.
        if (between) between();
    }
}

// The MP4 writer behind a patient wrapper: media offered faster than real
// time waits for the encoder instead of being dropped.
MacRecordingWriter::Environment patient(MacRecordingWriter::Environment env = {}) {
    // Only the asset writer factory is replaced; the rest of the environment passed in, such as
    // the child's own enqueue, is kept.
    env.makeAssetWriter = [](const MacRecordingWriter::Config& c) -> std::unique_ptr<AssetWriter> {
        MP4WriterOptions options;
        options.fragmentIntervalSeconds = static_cast<int>(c.fragmentIntervalSeconds);
        return std::make_unique<test::PatientAssetWriter>(makeMP4AssetWriter(c.url, options));
    };
    return env;
}

MacRecordingWriter::Finished finishAndWait(MacRecordingWriter& w, std::int64_t atNs) {
    std::promise<MacRecordingWriter::Finished> done;
    auto result = done.get_future();
    // The callback refers to the local promise, so this function must not return before it has
    // run. The blocking get() below ensures that, and a writer that never called back would hang
    // the test here.
    w.finish(atNs, [&](const MacRecordingWriter::Finished& f) { done.set_value(f); });
    return result.get();
}

// key=value lines of ffprobe for the file's streams and format.
std::vector<std::map<std::string, std::string>> ffprobe(const std::filesystem::path& file) {
    const std::string command =
        "ffprobe -v error -show_entries "
        "stream=index,codec_type,codec_name,profile,channels,sample_rate,has_b_frames:format="
        "duration "
        "-of default=noprint_wrappers=0 '" +
        file.string() + "' 2>/dev/null";
    std::vector<std::map<std::string, std::string>> sections;
    FILE* pipe = popen(command.c_str(), "r");
    // No sections at all, so a caller has to check the size before indexing.
    if (pipe == nullptr) return sections;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Only opening tags start a section. The closing tags contain no '=' and fall through both
        // branches. Streams come before the format, so a file with three tracks has its duration
        // in section 3.
        if (text == "[STREAM]" || text == "[FORMAT]") {
            sections.push_back({{"section", text}});
        } else if (const auto eq = text.find('='); eq != std::string::npos && !sections.empty()) {
            // Splits at the first '=', so a value may itself contain that sign.
            sections.back()[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    pclose(pipe);
    return sections;
}

TEST(MacRecordingWriterFile, FiveSecondsWithAPauseMakeOneH264AndTwoAACTracks) {
    test::Sandbox box;
    const auto url = box / "recording.mp4";
    MacRecordingWriter::Config config(url, width, height);
    config.videoBitsPerSecond = 400'000;
    auto w = MacRecordingWriter::create(config, patient());
    // Atomic, so the callback may count from whichever thread it runs on.
    std::atomic<int> fatals = 0;
    w->onFatal = [&](StopReason) { ++fatals; };
    // Six seconds of media with a one-second pause from 2.5 s to 3.5 s.
    feed(*w, 0, 2'500 * ms);
    // Frames 75 to 104 lie in the pause, which makes the 30 dropped ones. Frame 105 falls exactly
    // on 3.5 s and is recorded again, so 150 of the 180 offered are kept. The pause also covers
    // 100 microphone buffers of 10 ms.
    w->pause(t0 + 2'500 * ms);
    feed(*w, 2'500 * ms, 3'500 * ms);
    w->resume(t0 + 3'500 * ms);
    feed(*w, 3'500 * ms, 6 * sec);
    const auto f = finishAndWait(*w, t0 + 6 * sec);

    ASSERT_EQ(f.error, std::nullopt);
    EXPECT_EQ(fatals, 0);
    EXPECT_EQ(f.timelineNs, 5 * sec);
    EXPECT_EQ(f.pausedNs, sec);
    EXPECT_EQ(f.counters.videoAppended, 150);
    EXPECT_EQ(f.counters.videoDropped, 30);
    EXPECT_EQ(f.counters.micDropped, 100);
    EXPECT_NEAR(f.counters.micPeak, 0.4, 0.01);
    EXPECT_NEAR(f.counters.gamePeak, 0.4, 0.01);

    const auto probe = ffprobe(url);
    ASSERT_EQ(probe.size(), 4u) << "three streams and the format";
    EXPECT_EQ(probe[0].at("codec_type"), "video");
    EXPECT_EQ(probe[0].at("codec_name"), "h264");
    EXPECT_EQ(probe[0].at("profile"), "High");
    EXPECT_EQ(probe[0].at("has_b_frames"), "0");
    // Pairs of stream index and channel count: the microphone track is mono and the game track
    // stereo.
    for (const auto& [index, channels] :
         std::vector<std::pair<int, std::string>>{{1, "1"}, {2, "2"}}) {
        SCOPED_TRACE("audio stream " + std::to_string(index));
        EXPECT_EQ(probe[index].at("codec_type"), "audio");
        EXPECT_EQ(probe[index].at("codec_name"), "aac");
        EXPECT_EQ(probe[index].at("channels"), channels);
        EXPECT_EQ(probe[index].at("sample_rate"), "48000");
    }
    const double duration = std::stod(probe[3].at("duration"));
    EXPECT_NEAR(duration, 5.0, 1.0 / 30) << "the active time, within one frame";

    const auto info = MovieReader::read(url);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->tracks.size(), 3u);
    EXPECT_FALSE(info->tracks[0].reordered);
    EXPECT_EQ(info->tracks[0].packetCount, 150);
    // 150 frames with a key frame at 0, 60 and 120 give at least three.
    EXPECT_GE(info->tracks[0].keyFrameCount, 3) << "a key frame every 60 frames";
    EXPECT_GT(info->movieFragments, 0) << "the movie is fragmented";
    // The tolerance is needed because an AAC packet holds 1,024 samples, about 21 ms, and 5 s of
    // sound is not a whole number of packets.
    for (const auto& t : info->tracks) EXPECT_NEAR(t.durationNs, 5 * sec, 30 * ms) << t.codecName;
}

TEST(MacRecordingWriterFile, BadInputIsDroppedCountedAndTheFileStaysSound) {
    test::Sandbox box;
    const auto url = box / "recording.mp4";
    auto w = MacRecordingWriter::create(MacRecordingWriter::Config(url, width, height), patient());
    std::mutex lock;
    std::vector<StopReason> fatals;
    w->onFatal = [&](StopReason r) {
        std::lock_guard g(lock);
        fatals.push_back(r);
    };
    feed(*w, 0, sec);
    // Both calls add to videoDropped, the first for its size and the second because frame 29, near
    // 0.97 s, has already been taken.
    w->appendVideo(patternFrame(99, t0 + sec, 320, 180), t0 + sec);  // another size
    w->appendVideo(patternFrame(98, t0 + 500 * ms), t0 + 500 * ms);  // going back in time
    auto cd = AudioSamples::micFormat();
    // 441 frames at 44.1 kHz also last 10 ms, so these two buffers differ from the accepted ones
    // in sample rate and not in length.
    cd.sampleRate = 44'100;
    w->appendMic(*AudioSamples::makeBuffer(cd, 441, t0 + sec, 440, 0.3f), t0 + sec);
    w->appendMic(*AudioSamples::makeBuffer(cd, 441, t0 + sec + 10 * ms, 440, 0.3f),
                 t0 + sec + 10 * ms);
    feed(*w, sec, 2 * sec);
    w->appendMic(toneBuffer(AudioSamples::micFormat(), 440, 0, t0 + 1'500 * ms),
                 t0 + 1'500 * ms);  // back in time
    const auto f = finishAndWait(*w, t0 + 2 * sec);
    feed(*w, 2 * sec, 2'500 * ms);  // after finish: counted nowhere
    // A second finish with a later time must still call back and give the first result unchanged,
    // even though another half second of media was offered in between.
    const auto again = finishAndWait(*w, t0 + 3 * sec);

    EXPECT_EQ(again, f);
    ASSERT_EQ(f.error, std::nullopt);
    // Several inputs above have a foreign format, yet exactly one reason is expected: a repeated
    // report would fail here.
    EXPECT_EQ(fatals, std::vector<StopReason>{StopReason::formatChanged});
    EXPECT_EQ(f.counters.videoDropped, 2);
    EXPECT_EQ(f.counters.micDropped, 3);
    // Two feeds of one second at 30 frames each. The bad frames between them neither count nor
    // stop the later ones.
    EXPECT_EQ(f.counters.videoAppended, 60);
    EXPECT_GT(f.counters.micAppended, 90);
    const auto info = MovieReader::read(url);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tracks.at(0).packetCount, 60);
    EXPECT_EQ(info->tracks.at(0).width, width);
}

TEST(MacRecordingWriterFile, NoVideoOrACancelLeavesNoFile) {
    test::Sandbox box;
    const auto url = box / "recording.mp4";
    {
        // A file already at the path makes the last check stricter: the failed recording must
        // leave nothing there, not even the older content.
        box.write("recording.mp4", "an older file");
        auto w = MacRecordingWriter::create(MacRecordingWriter::Config(url, width, height));
        w->appendMic(toneBuffer(AudioSamples::micFormat(), 440, 0, t0), t0);
        const auto f = finishAndWait(*w, t0 + sec);
        EXPECT_EQ(f.error, "no video frame was written");
        EXPECT_FALSE(f.keptPartialFile);
        EXPECT_EQ(f.timelineNs, 0);
        EXPECT_FALSE(std::filesystem::exists(url));
    }
    {
        auto w = MacRecordingWriter::create(MacRecordingWriter::Config(url, width, height));
        feed(*w, 0, sec);
        std::promise<MacRecordingWriter::Finished> done;
        // The cancel comes before finish, which must still call back, now with "cancelled", even
        // though a full second of video was offered.
        w->cancel();
        w->finish(t0 + sec, [&](const auto& f) { done.set_value(f); });
        const auto f = done.get_future().get();
        EXPECT_EQ(f.error, "cancelled");
        EXPECT_FALSE(std::filesystem::exists(url));
    }
}

// In a child process: writes synthetic media as fast as the writer takes it,
// writes one byte to `ready` once 25 s have been given, and goes on writing.
[[noreturn]] void writeUntilKilled(const std::filesystem::path& url, int ready) {
    auto queue = std::make_shared<ThrottledQueue>();
    MacRecordingWriter::Environment env;
    // The lambda shares ownership of the queue, so the queue lives as long as the writer can hand
    // it jobs.
    env.enqueue = [queue](std::function<void()> job) { queue->enqueue(std::move(job)); };
    auto w =
        MacRecordingWriter::create(MacRecordingWriter::Config(url, width, height), patient(env));
    feed(*w, 0, 25 * sec, [&] { queue->waitBelow(16); });
    // Lets the backlog drain before the byte is sent, so the parent does not kill a child whose 25
    // s are still waiting in the queue.
    queue->waitBelow(1);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) _exit(3);
    // Far more media than the parent waits for, so the kill lands in the middle of writing.
    feed(*w, 25 * sec, 600 * sec, [&] { queue->waitBelow(16); });
    // _exit skips the test framework's cleanup inherited through fork. Any exit code fails the
    // parent's check, which wants death by SIGKILL.
    _exit(4);  // not reached: the parent kills us first
}

TEST(MacRecordingWriterFile, AKilledRecordingKeepsEverythingUpToItsLastFragment) {
    test::Sandbox box;
    const auto url = box / "recording.mp4";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        writeUntilKilled(url, fds[1]);
    }
    ::close(fds[1]);
    char byte = 0;
    // Blocks until the child's byte arrives, or returns 0 if the child dies first. The end of the
    // pipe shows only because the parent has closed its own writing end. The result is checked
    // after the kill and waitpid, so a failure leaves no child behind.
    const auto got = ::read(fds[0], &byte, 1);
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "the child died before it had written 25 s";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto probe = ffprobe(url);
    ASSERT_EQ(probe.size(), 4u) << "ffprobe still reads the file";
    EXPECT_EQ(probe[0].at("codec_name"), "h264");
    const auto info = MovieReader::read(url);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->tracks.size(), 3u);
    // Less than the 25 s given, because media after the last complete fragment is lost with the
    // process.
    EXPECT_GE(info->tracks[0].durationNs, 15 * sec);
    EXPECT_GE(info->tracks[1].durationNs, 15 * sec);
    EXPECT_GE(info->movieFragments, 2);
}

// In a child process limited to `limitBytes` per file: the result's error and
// keptPartialFile, and how many fatals were told, go back through `out`.
[[noreturn]] void writePastTheSizeLimit(const std::filesystem::path& url, int out,
                                        rlim_t limitBytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    // Sets both the soft and the hard limit. It holds for the whole process, which is why this
    // runs in a child, and it applies to files, so the pipe still works.
    rlimit limit{limitBytes, limitBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    auto w = MacRecordingWriter::create(MacRecordingWriter::Config(url, width, height), patient());
    std::atomic<int> writerErrors = 0;
    std::atomic<int> others = 0;
    // Splits the reasons into writer errors and everything else, so the parent can demand exactly
    // one of the first and none of the second.
    w->onFatal = [&](StopReason r) { ++(r == StopReason::writerError ? writerErrors : others); };
    feed(*w, 0, 20 * sec);
    const auto f = finishAndWait(*w, t0 + 20 * sec);
    std::ostringstream text;
    text << writerErrors << ' ' << others << ' ' << f.keptPartialFile << ' '
         << f.error.value_or("none");
    const std::string s = text.str();
    if (::write(out, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(5);
    _exit(0);
}

TEST(MacRecordingWriterFile, AFileThatCannotGrowEndsInAReportedFailure) {
    test::Sandbox box;
    const auto url = box / "recording.mp4";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // 256 KiB, meant to run out well within the 20 s of media. The call never returns, so the
        // child cannot go on into the parent's checks.
        writePastTheSizeLimit(url, fds[1], 256 * 1024);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n = 0;
    // Reads until the child closes the pipe by exiting, and only then waits for it.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // One writer error, no other reason, a partial file kept, then the message for EFBIG, which is
    // 27 on Linux.
    EXPECT_EQ(report, "1 0 1 File too large (POSIX 27)");
    EXPECT_LE(std::filesystem::file_size(url), 256u * 1024);
}

}  // namespace
}  // namespace tolvane
