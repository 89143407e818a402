/*
 * Checks how the recording writer turns host-timed video and sound buffers into one movie
 * timeline: where it starts, what is dropped, trimmed or filled with silence, and how pauses,
 * limits and failures end it. Tests feed buffers to a writer built over a fake asset writer, then
 * read what arrived there and the counters in the result. A backend object shared by fixture and
 * fake carries both the switches that make it refuse or fail and the record of its calls. The
 * queue runs jobs inline and the clock moves only when the fake sleeper waits, so results are
 * there once a call returns.
 */
#include "TolvaneMacCapture/MacRecordingWriter.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TolvaneMacCapture/AudioSamples.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t sec = 1'000'000'000;
// The fake numbers inputs from 0 in the order they are added, so these hold only while the writer
// adds video, microphone and game sound in this order.
constexpr int videoIn = 0;
constexpr int micIn = 1;
constexpr int gameIn = 2;

// What the fake asset writer was asked to do, and how it answers.
struct FakeBackend {
    struct Append {
        int input = 0;
        std::int64_t ptsNs = 0;
        std::int64_t samples = 0;
        // True for a sound buffer whose bytes are all zero; this is how the tests tell filled-in
        // silence from the tones they send.
        bool silent = false;
    };
    std::vector<Append> appends;
    std::vector<int> finishedInputs;
    std::optional<std::int64_t> sessionStartNs;
    std::optional<std::int64_t> sessionEndNs;
    bool cancelled = false;
    bool finishCalled = false;

    std::function<bool(int)> ready = [](int) { return true; };
    std::function<bool(int, const SampleBuffer&)> acceptAppend = [](int, const SampleBuffer&) {
        return true;
    };
    bool refuseInput = false;
    bool refuseStart = false;
    AssetWriterStatus status = AssetWriterStatus::unknown;
    std::optional<AssetWriterError> error;
    // The status taken on when writing is finished; set to failed, it plays a writer that breaks
    // at the very end.
    AssetWriterStatus finishStatus = AssetWriterStatus::completed;

    std::vector<Append> of(int input) const {
        std::vector<Append> out;
        for (const auto& a : appends) {
            if (a.input == input) out.push_back(a);
        }
        return out;
    }
    void fail(std::string text = "disk full", int code = 28) {
        status = AssetWriterStatus::failed;
        error = AssetWriterError(std::move(text), "POSIX", code);
    }
};

class FakeAssetWriter final : public AssetWriter {
public:
    FakeAssetWriter(std::shared_ptr<FakeBackend> b, const std::filesystem::path& url)
        : b_(std::move(b)) {
        // Makes a real file at once, so tests can check whether it is deleted or kept.
        std::ofstream(url) << "movie";
    }
    bool canAddInput(const AssetWriterInputSettings&) const override { return !b_->refuseInput; }
    InputId addInput(const AssetWriterInputSettings&) override { return next_++; }
    bool startWriting() override {
        // The status stays as it was on a refusal, and an error is there only if the test has set
        // one.
        if (b_->refuseStart) return false;
        b_->status = AssetWriterStatus::writing;
        return true;
    }
    void startSession(std::int64_t t) override { b_->sessionStartNs = t; }
    bool isReadyForMoreMediaData(InputId input) const override {
        return b_->status == AssetWriterStatus::writing && b_->ready(input);
    }
    bool append(InputId input, const SampleBuffer& s) override {
        if (b_->status != AssetWriterStatus::writing || !b_->acceptAppend(input, s)) return false;
        // Starts false for video, so a frame never counts as silent; for sound, one non-zero byte
        // in any plane clears it.
        bool silent = s.audioFormat() != nullptr;
        for (std::size_t p = 0; p < s.planeCount() && silent; ++p) {
            for (auto byte : s.plane(p)) silent = silent && byte == 0;
        }
        b_->appends.push_back({input, *s.presentationTimeNs(), s.numSamples(), silent});
        return true;
    }
    void markAsFinished(InputId input) override { b_->finishedInputs.push_back(input); }
    void endSession(std::int64_t t) override { b_->sessionEndNs = t; }
    void finishWriting(std::function<void()> completion) override {
        b_->finishCalled = true;
        // The status changes first because the completion, run here before the call returns, may
        // read it.
        b_->status = b_->finishStatus;
        completion();
    }
    void cancelWriting() override {
        b_->cancelled = true;
        b_->status = AssetWriterStatus::cancelled;
    }
    AssetWriterStatus status() const override { return b_->status; }
    std::optional<AssetWriterError> error() const override { return b_->error; }

private:
    std::shared_ptr<FakeBackend> b_;
    int next_ = 0;
};

SampleBuffer frame(std::int64_t ptsNs) {
    auto px = std::make_shared<std::vector<std::uint8_t>>(16 * 16 * 4, 0x80);
    return *SampleBuffer::makeVideo({16, 16, 64}, px, ptsNs, 33 * ms);
}

// The level of 0.5 keeps the buffer from being all zero, so it is not recorded as silent.
SampleBuffer tone(const AudioStreamBasicDescription& f, std::int64_t frames, std::int64_t ptsNs) {
    return *AudioSamples::makeBuffer(f, frames, ptsNs, 1000, 0.5f);
}

SampleBuffer mic(std::int64_t frames, std::int64_t ptsNs) {
    return tone(AudioSamples::micFormat(), frames, ptsNs);
}
SampleBuffer game(std::int64_t frames, std::int64_t ptsNs) {
    return tone(AudioSamples::gameFormat(), frames, ptsNs);
}

// A writer over the fake backend whose queue runs every job at once, on a
// virtual clock that a sleep advances.
class WriterTest : public ::testing::Test {
protected:
    std::shared_ptr<MacRecordingWriter> make(std::optional<std::int64_t> maximumNs = std::nullopt) {
        MacRecordingWriter::Config config(box.path() / "recording.mp4", 16, 16);
        config.maximumDurationNs = maximumNs;
        MacRecordingWriter::Environment env;
        // The backend pointer is copied in here, so a test that puts in a new backend must do it
        // before make().
        env.makeAssetWriter = [b = backend](const MacRecordingWriter::Config& c) {
            return std::make_unique<FakeAssetWriter>(b, c.url);
        };
        env.enqueue = [](std::function<void()> job) { job(); };
        env.uptimeNs = [this] { return uptime; };
        auto sleeper = std::make_shared<FakeSleeper>();
        sleeper->onSleep = [this](std::chrono::milliseconds wait) {
            // Waiting moves the clock by the time asked for, so waits for a busy input run out
            // without real time passing.
            uptime += std::chrono::nanoseconds(wait).count();
        };
        env.sleeper = sleeper;
        auto w = MacRecordingWriter::create(config, env);
        w->onFatal = [this](StopReason r) { fatals.push_back(r); };
        w->onFirstFrame = [this](std::int64_t t) { firstFrames.push_back(t); };
        return w;
    }

    // The callback has run by the time w.finish() returns, as both the queue and the fake's
    // completion run inline. A result that does not come fails the test and yields an empty one.
    MacRecordingWriter::Finished finish(MacRecordingWriter& w, std::int64_t atNs) {
        std::optional<MacRecordingWriter::Finished> result;
        w.finish(atNs, [&](const MacRecordingWriter::Finished& f) { result = f; });
        EXPECT_TRUE(result.has_value());
        return result.value_or(MacRecordingWriter::Finished{});
    }

    std::filesystem::path url() const { return box.path() / "recording.mp4"; }

    test::Sandbox box;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::int64_t uptime = 0;
    std::vector<StopReason> fatals;
    std::vector<std::int64_t> firstFrames;
};

TEST_F(WriterTest, VideoTimesStartAtTheFirstWrittenFrameAndRefusalsAreCounted) {
    auto w = make(5 * sec);
    int readyCalls = 0;
    // The first frame finds the input busy: it must not open the timeline.
    backend->ready = [&](int input) { return input != videoIn || ++readyCalls > 1; };
    w->appendVideo(frame(7 * sec), 7 * sec);
    w->appendVideo(frame(8 * sec), 8 * sec);
    w->appendVideo(frame(8 * sec), 8 * sec);                      // not later than the last frame
    w->appendVideo(frame(8 * sec + 33 * ms), 8 * sec + 33 * ms);  // written
    w->appendVideo(frame(13 * sec), 13 * sec);                    // at the 5 s maximum
    w->seal(10 * sec);
    w->appendVideo(frame(10 * sec), 10 * sec);          // at the cut-off
    // Written, although a frame at 13 s came before it: refused frames do not move the last-frame
    // time. Its movie time is 10 s less 1 ns less the 8 s of the first frame, that is 2 s - 1 ns.
    w->appendVideo(frame(10 * sec - 1), 10 * sec - 1);  // just before it
    const auto f = finish(*w, 11 * sec);

    const auto video = backend->of(videoIn);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0].ptsNs, 0);
    EXPECT_EQ(video[1].ptsNs, 33 * ms);
    EXPECT_EQ(video[2].ptsNs, 2 * sec - 1);
    EXPECT_EQ(backend->sessionStartNs, 0);
    // The callback reports host time, 8 s, while the same frame stands at 0 in the movie.
    EXPECT_EQ(firstFrames, std::vector<std::int64_t>{8 * sec});
    EXPECT_EQ(f.counters.videoAppended, 3);
    // Four refusals: the busy input at 7 s, the repeated 8 s, the maximum at 13 s and the cut-off
    // at 10 s.
    EXPECT_EQ(f.counters.videoDropped, 4);
    // The cut-off at 10 s wins over the later finish at 11 s, and 10 - 8 gives 2 s.
    EXPECT_EQ(f.timelineNs, 2 * sec);
    EXPECT_EQ(backend->sessionEndNs, 2 * sec);
    EXPECT_EQ(backend->finishedInputs, (std::vector<int>{videoIn, micIn, gameIn}));
    EXPECT_EQ(f.error, std::nullopt);
    EXPECT_FALSE(f.keptPartialFile);
    EXPECT_TRUE(fatals.empty());
}

TEST_F(WriterTest, HeldAudioIsPlacedByFramePositionWithSilenceGapsAndTrims) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> firstAtFrame;  // a 480-frame buffer written before the probe
        std::int64_t probeAtFrame;
        std::int64_t probeFrames;
        std::int64_t silence;        // silence written before the probe
        std::int64_t writtenFrames;  // frames of the probe written
        std::int64_t writtenAtFrame;
        int late;
    };
    // A gap of up to 480 frames, 10 ms, is closed by writing the buffer straight after the last
    // one; a gap of 481 gets 481 frames of silence. An overlap is trimmed from the front: a probe
    // covering frames 380 to 860 loses the 100 frames up to 480, and 380 remain. A probe that ends
    // at frame 400 has nothing left and counts as late.
    const std::vector<Row> rows = {
        {"300 ms after the first frame", std::nullopt, 14'400, 480, 14'400, 480, 14'400, 0},
        {"480 frames after: written right there", 0, 960, 480, 0, 480, 480, 0},
        {"481 frames after: silence first", 0, 961, 480, 481, 480, 961, 0},
        {"overlapping by 100 frames", 0, 380, 480, 0, 380, 480, 0},
        {"wholly behind what is written", 0, 0, 400, 0, 0, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend = std::make_shared<FakeBackend>();
        auto w = make();
        w->appendVideo(frame(sec), sec);
        // Rounded up, so that the time lies on frame f exactly.
        const auto at = [](std::int64_t f) { return sec + (f * sec + 47'999) / 48'000; };
        if (row.firstAtFrame) w->appendMic(mic(480, at(*row.firstAtFrame)), at(*row.firstAtFrame));
        // One nanosecond later than a frame's time still lies on that frame, and
        // keeps the host time later than the track's last one.
        const std::int64_t probeAt = at(row.probeAtFrame) + (row.late > 0 ? 1 : 0);
        w->appendMic(mic(row.probeFrames, probeAt), probeAt);
        w->appendMic(mic(480, at(48'000)), at(48'000));  // flushes the probe
        // Ends the run without flushing: a finish would write the last held buffer and fill the
        // track to the movie's end, which would change the counts. The finish after the cancel
        // only delivers the result.
        w->cancel();
        std::optional<MacRecordingWriter::Finished> r;
        w->finish(0, [&](const auto& f) { r = f; });
        ASSERT_TRUE(r);
        std::int64_t silence = 0;
        std::vector<FakeBackend::Append> sound;
        for (const auto& a : backend->of(micIn)) {
            if (a.silent) {
                silence += a.samples;
            } else {
                sound.push_back(a);
            }
        }
        EXPECT_EQ(silence, row.silence);
        EXPECT_EQ(r->counters.micSilenceFrames, row.silence);
        EXPECT_EQ(r->counters.micLateDropped, row.late);
        EXPECT_EQ(r->counters.micDropped, 0);
        const std::size_t expectSound = (row.firstAtFrame ? 1u : 0u) + (row.late > 0 ? 0u : 1u);
        ASSERT_EQ(sound.size(), expectSound);
        EXPECT_EQ(r->counters.micAppended, static_cast<int>(expectSound));
        if (row.late == 0) {
            EXPECT_EQ(sound.back().samples, row.writtenFrames);
            EXPECT_EQ(sound.back().ptsNs, row.writtenAtFrame * sec / 48'000);
        }
    }
}

TEST_F(WriterTest, ABufferIsDroppedWhenItsInputIsBusyRightAfterTheSilence) {
    auto w = make();
    int probes = 0;
    w->readinessProbeForTests = [&](const std::string& track) -> std::optional<bool> {
        if (track != "mic") return std::nullopt;
        return ++probes == 1;  // ready before the silence, busy after it
    };
    w->appendVideo(frame(sec), sec);
    w->appendMic(mic(480, sec + 300 * ms), sec + 300 * ms);
    // Flushes the buffer held at 300 ms, which is when the silence goes out and the second probe
    // says busy.
    w->appendMic(mic(480, sec + 400 * ms), sec + 400 * ms);
    w->cancel();
    std::optional<MacRecordingWriter::Finished> r;
    w->finish(0, [&](const auto& f) { r = f; });
    // 300 ms are 14,400 frames. The silence stays in the track even though the buffer it led up to
    // is dropped; the buffer at 400 ms is still held at the cancel and is counted nowhere.
    EXPECT_EQ(r->counters.micSilenceFrames, 14'400);
    EXPECT_EQ(r->counters.micDropped, 1);
    EXPECT_EQ(r->counters.micAppended, 0);
}

TEST_F(WriterTest, SilenceGoesOutInHalfSecondChunksAndTicksKeepQuietTracksInStep) {
    auto w = make();
    w->appendVideo(frame(0), 0);
    // A run of 60,000 frames: 24,000 + 24,000 + 12,000.
    w->appendGame(game(480, 60'000 * sec / 48'000), 60'000 * sec / 48'000);
    // Sent only to push out the buffer held at 1.25 s; it stays held itself.
    w->appendGame(game(480, 3 * sec), 3 * sec);
    std::vector<std::int64_t> chunks;
    for (const auto& a : backend->of(gameIn)) {
        if (a.silent) chunks.push_back(a.samples);
    }
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{24'000, 24'000, 12'000}));

    // The microphone has delivered nothing: ticks fill it up to 2 s behind.
    w->tick(5 * sec);
    std::int64_t micSilence = 0;
    for (const auto& a : backend->of(micIn)) micSilence += a.samples;
    EXPECT_EQ(micSilence, 3 * 48'000);
    // The game track showed a gap of 60,000 frames (1.25 s): its allowance is 2 s,
    // and its held buffer at 3 s bounds the fill.
    std::int64_t gameFrames = 0;
    for (const auto& a : backend->of(gameIn)) gameFrames += a.samples;
    // The sum is 144,000 frames, 3 s: the silence ends exactly where the held buffer begins.
    EXPECT_EQ(gameFrames, 60'000 + 480 + (3 * 48'000 - 60'480));
    w->cancel();
}

TEST_F(WriterTest, TickAllowanceGrowsWithTheLargestGapAndSilenceRunsLeaveAShortTail) {
    auto w = make();
    w->appendVideo(frame(0), 0);
    w->appendMic(mic(480, 0), 0);
    w->appendMic(mic(480, 3 * sec + 10 * ms), 3 * sec + 10 * ms);  // flushes the first: no gap
    w->appendMic(mic(480, 3 * sec + 20 * ms), 3 * sec + 20 * ms);  // a 3 s gap before the second
    // 24,300 frames of silence: one chunk of 24,000, 300 frames left open.
    w->appendGame(game(480, 24'300 * sec / 48'000), 24'300 * sec / 48'000);
    w->appendGame(game(480, 2 * sec), 2 * sec);
    // The largest microphone gap is 3 s, from the end of the first buffer at 10 ms to the second
    // at 3.01 s. With half a second added the track may lie 3.5 s behind, so the tick at 10 s
    // fills it to 6.5 s, frame 312,000.
    w->tick(10 * sec);
    std::optional<MacRecordingWriter::Finished> r;
    w->cancel();
    w->finish(0, [&](const auto& f) { r = f; });
    std::vector<std::int64_t> gameSilence;
    for (const auto& a : backend->of(gameIn)) {
        if (a.silent) gameSilence.push_back(a.samples);
    }
    ASSERT_GE(gameSilence.size(), 1u);
    EXPECT_EQ(gameSilence.front(), 24'000);
    // The microphone, after its ~3 s gap, is filled only to 3.5 s+ behind 10 s.
    std::int64_t micEnd = 0;
    for (const auto& a : backend->of(micIn)) micEnd = a.ptsNs * 48'000 / sec + a.samples;
    const std::int64_t gapNs = (3 * sec + 10 * ms) - 480 * sec / 48'000;
    EXPECT_EQ(micEnd, (10 * sec - (gapNs + 500 * ms)) * 48'000 / sec);
}

TEST_F(WriterTest, FormatChecksRaiseOneFatalAndWritingGoesOn) {
    auto w = make();
    w->appendVideo(frame(0), 0);
    auto cd = AudioSamples::gameFormat();
    // 441 frames at 44.1 kHz last 10 ms like the other buffers, so only the rate differs.
    cd.sampleRate = 44'100;
    w->appendGame(tone(cd, 441, 10 * ms), 10 * ms);
    w->appendGame(game(480, 20 * ms), 20 * ms);  // 48 kHz: accepted, becomes the reference
    auto mono = AudioSamples::gameFormat();
    mono.channelsPerFrame = 1;
    w->appendGame(tone(mono, 480, 30 * ms), 30 * ms);  // another format: dropped, no second fatal
    w->appendMic(SampleBuffer::makeUnformatted(std::make_shared<std::vector<std::uint8_t>>(960),
                                               480, 40 * ms),
                 40 * ms);  // no format: counted nowhere
    w->appendVideo(frame(50 * ms), 50 * ms);
    backend->fail();
    w->appendVideo(frame(60 * ms), 60 * ms);  // writer failed: noted, counted nowhere
    const auto f = finish(*w, sec);
    // The failure of the asset writer raises no second fatal; it shows only in the error text and
    // the kept file.
    EXPECT_EQ(fatals, std::vector<StopReason>{StopReason::formatChanged});
    EXPECT_EQ(f.counters.gameDropped, 2);
    EXPECT_EQ(f.counters.micDropped, 0);
    EXPECT_EQ(f.counters.videoAppended, 2);
    EXPECT_EQ(f.counters.videoDropped, 0);
    EXPECT_EQ(f.error, "disk full (POSIX 28)");
    EXPECT_TRUE(f.keptPartialFile);
    EXPECT_FALSE(backend->cancelled);
    EXPECT_TRUE(std::filesystem::exists(url()));
}

TEST_F(WriterTest, AWriterFailureIsToldOnceAndLaterSamplesAreCountedNowhere) {
    auto w = make();
    w->appendVideo(frame(0), 0);
    backend->status = AssetWriterStatus::failed;  // no error object: status text
    w->appendVideo(frame(33 * ms), 33 * ms);
    w->appendMic(mic(480, 40 * ms), 40 * ms);
    w->tick(sec);
    const auto f = finish(*w, sec);
    EXPECT_EQ(fatals, std::vector<StopReason>{StopReason::writerError});
    // Without an error object the text is built from the status number, which is 3 for failed.
    EXPECT_EQ(f.error, "the writer stopped with status 3");
    EXPECT_EQ(f.counters.videoAppended, 1);
    EXPECT_EQ(f.counters.videoDropped + f.counters.micDropped, 0);
    EXPECT_TRUE(f.keptPartialFile);
    // The length is still worked out from the finish time, although nothing after the first frame
    // was written.
    EXPECT_EQ(f.timelineNs, sec);
}

TEST_F(WriterTest, PauseCutsTheTimelineAndAudioBeforeThePauseEndsAtItsStart) {
    auto w = make();
    w->appendVideo(frame(0), 0);
    w->appendMic(mic(48'000, 500 * ms), 500 * ms);  // runs to 1.5 s, held
    w->pause(sec);                                  // flushed through 1 s: cut to 24,000 frames
    w->appendVideo(frame(2 * sec), 2 * sec);        // paused: dropped
    w->appendMic(mic(480, 2 * sec), 2 * sec);       // paused: dropped
    w->tick(2 * sec);                               // paused: writes nothing
    const auto before = backend->appends.size();
    // The pause ran from 1 s to 4 s, so from here 3 s are taken off each later host time.
    w->resume(4 * sec);
    // Arrives after the resume but carries a time within the pause; the time stamp decides, so it
    // is dropped.
    w->appendVideo(frame(3 * sec), 3 * sec);  // inside the pause window
    w->appendVideo(frame(4 * sec), 4 * sec);  // movie time 1 s
    w->pause(5 * sec);
    const auto f = finish(*w, 7 * sec);  // finish while paused: ends at the pause start
    EXPECT_EQ(before, 3u);               // the frame, 24,000 frames of silence, the cut buffer
    const auto micAppends = backend->of(micIn);
    ASSERT_GE(micAppends.size(), 2u);
    EXPECT_FALSE(micAppends[1].silent);
    EXPECT_EQ(micAppends[1].samples, 24'000);
    EXPECT_EQ(micAppends[1].ptsNs, 500 * ms);
    const auto video = backend->of(videoIn);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[1].ptsNs, sec);
    // The second pause starts at 5 s, and 5 s less the 3 s of the first pause leaves 2 s; the
    // finish at 7 s adds only to the paused time.
    EXPECT_EQ(f.timelineNs, 2 * sec);
    EXPECT_EQ(f.pausedNs, 3 * sec + 2 * sec);
    EXPECT_EQ(f.counters.videoDropped, 2);
    EXPECT_EQ(f.counters.micDropped, 1);
    EXPECT_EQ(backend->sessionEndNs, 2 * sec);
    // Both audio tracks end at the movie's end (96,000 frames).
    for (const int input : {micIn, gameIn}) {
        const auto a = backend->of(input);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a.back().ptsNs * 48'000 / sec + a.back().samples, 96'000) << input;
    }
}

TEST_F(WriterTest, MaximumDurationCutsVideoAndAudio) {
    auto w = make(5 * sec);
    w->appendVideo(frame(0), 0);
    w->appendVideo(frame(5 * sec - 1), 5 * sec - 1);
    w->appendVideo(frame(5 * sec), 5 * sec);
    // Half a second too long: from 4.5 s only 24,000 of its 48,000 frames fit before 5 s, which is
    // frame 240,000.
    w->appendMic(mic(48'000, 4500 * ms), 4500 * ms);
    w->appendMic(mic(480, 5 * sec), 5 * sec);  // starts at the limit: dropped
    const auto f = finish(*w, 9 * sec);
    EXPECT_EQ(f.counters.videoAppended, 2);
    EXPECT_EQ(f.counters.videoDropped, 1);
    EXPECT_EQ(f.counters.micDropped, 1);
    EXPECT_EQ(f.timelineNs, 5 * sec);
    const auto a = backend->of(micIn);
    EXPECT_EQ(a.back().ptsNs * 48'000 / sec + a.back().samples, 240'000);
    EXPECT_EQ(a.back().samples, 24'000);
}

TEST_F(WriterTest, AudioBeforeTheFirstFrameIsDroppedAndFinishWithoutVideoDeletesTheFile) {
    auto w = make();
    // There is no first frame to measure from yet, so sound cannot be placed on the timeline and
    // is dropped, not held.
    w->appendMic(mic(480, 0), 0);
    w->appendGame(game(480, 0), 0);
    // Shows that the file was there, so that its absence at the end means it was deleted.
    ASSERT_TRUE(std::filesystem::exists(url()));
    const auto f = finish(*w, sec);
    EXPECT_EQ(f.counters.micDropped, 1);
    EXPECT_EQ(f.counters.gameDropped, 1);
    EXPECT_EQ(f.timelineNs, 0);
    EXPECT_EQ(f.error, "no video frame was written");
    EXPECT_FALSE(f.keptPartialFile);
    EXPECT_TRUE(backend->cancelled);
    EXPECT_FALSE(std::filesystem::exists(url()));
}

TEST_F(WriterTest, FinishAndCancelDeliverOneResultToEveryCaller) {
    {
        auto w = make();
        w->appendVideo(frame(0), 0);
        std::vector<std::pair<int, MacRecordingWriter::Finished>> got;
        w->finish(sec, [&](const auto& f) { got.emplace_back(1, f); });
        // The first finish settles the result; the later time of 2 s is ignored and the cancel
        // after it removes nothing.
        w->finish(2 * sec, [&](const auto& f) { got.emplace_back(2, f); });
        w->cancel();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].first, 1);
        EXPECT_EQ(got[0].second, got[1].second);
        EXPECT_EQ(got[0].second.timelineNs, sec);
        EXPECT_EQ(got[0].second.error, std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(url()));
    }
    {
        backend = std::make_shared<FakeBackend>();
        auto w = make();
        w->appendVideo(frame(0), 0);
        w->cancel();
        EXPECT_FALSE(std::filesystem::exists(url()));
        // Asking for a result after a cancel still gets one, with zero times, and the asset writer
        // is not told to finish.
        const auto f = finish(*w, sec);
        EXPECT_EQ(f.error, "cancelled");
        EXPECT_EQ(f.timelineNs, 0);
        EXPECT_EQ(f.pausedNs, 0);
        EXPECT_FALSE(backend->finishCalled);
    }
    {
        backend = std::make_shared<FakeBackend>();
        // This failure comes without an error object, so a fixed text is reported, and the file is
        // kept.
        backend->finishStatus = AssetWriterStatus::failed;
        auto w = make();
        w->appendVideo(frame(0), 0);
        const auto f = finish(*w, sec);
        EXPECT_EQ(f.error, "writer failed");
        EXPECT_TRUE(f.keptPartialFile);
    }
}

TEST_F(WriterTest, AtFinishABusyAudioInputIsWaitedForUpToThreeSeconds) {
    auto w = make();
    w->appendVideo(frame(0), 0);
    w->appendMic(mic(480, 0), 0);
    // The microphone buffer is already held by now, so the waiting falls to the finish.
    backend->ready = [](int input) { return input != micIn; };
    const auto f = finish(*w, sec);
    EXPECT_EQ(f.counters.micDropped, 1);
    EXPECT_EQ(f.counters.micSilenceFrames, 0);
    // One 3 s wait for the held buffer, one for the silence run.
    EXPECT_GE(uptime, 6 * sec);
    // A third wait, or one much longer than 3 s, would break this bound.
    EXPECT_LT(uptime, 6 * sec + 10 * ms);
    EXPECT_EQ(f.counters.gameSilenceFrames, 48'000);
}

TEST_F(WriterTest, ConstructionFailuresThrow) {
    backend->refuseInput = true;
    EXPECT_THROW(make(), MacRecordingWriter::WriterError);
    backend = std::make_shared<FakeBackend>();
    backend->refuseStart = true;
    try {
        make();
        FAIL() << "no throw";
    } catch (MacRecordingWriter::WriterError e) {
        EXPECT_EQ(e, MacRecordingWriter::WriterError::cannotStart);
    }
    // The start is still refused; with an error on hand, that error is thrown instead of the
    // cannotStart code.
    backend->error = AssetWriterError("no space", "POSIX", 28);
    EXPECT_THROW(make(), AssetWriterError);
}

TEST(MacRecordingWriterStatics, RetimeSharesDataAndShiftsEveryEntry) {
    auto b = *AudioSamples::makeBuffer(AudioSamples::micFormat(), 480, 5 * sec, 440, 0.5f);
    b = b.withTiming(
        {{sec / 48'000, 5 * sec, 5 * sec - 10}, {sec / 48'000, 5 * sec + 100, std::nullopt}});
    // The first entry decides the shift, 2 s - 5 s = -3 s, and both entries move by it, so the 100
    // ns between them and the 10 ns lead of the decode time stay. An absent decode time stays
    // absent.
    const auto r = MacRecordingWriter::retime(b, 2 * sec);
    ASSERT_TRUE(r);
    EXPECT_EQ(MacRecordingWriter::ptsNs(*r), 2 * sec);
    EXPECT_EQ(r->timing()[0].dtsNs, 2 * sec - 10);
    EXPECT_EQ(r->timing()[1].ptsNs, 2 * sec + 100);
    EXPECT_EQ(r->timing()[1].dtsNs, std::nullopt);
    EXPECT_EQ(r->plane(0).data(), b.plane(0).data());
    EXPECT_FALSE(MacRecordingWriter::retime(b.withTiming({}), 0));
    // Moving from the lowest to the highest 64-bit time would overflow the shift, so no buffer
    // comes back.
    EXPECT_FALSE(
        MacRecordingWriter::retime(b.withTiming({{0, INT64_MIN, std::nullopt}}), INT64_MAX));
    MacRecordingWriter::Counters c;
    c.micSilenceFrames = 48'000;
    c.gameSilenceFrames = 24;
    EXPECT_EQ(c.micSilenceNs(), sec);
    // 24 frames at 48 kHz are half a millisecond.
    EXPECT_EQ(c.gameSilenceNs(), 500'000);
}

}  // namespace
}  // namespace tolvane
