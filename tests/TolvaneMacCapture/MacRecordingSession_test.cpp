// The recording session over scripted sources and probes: the free-space
// check, the automatic stops and their thresholds, the first reason winning,
// the tear-down of a failed start, and a report whose counters match the
// file that was written.

#include "TolvaneMacCapture/MacRecordingSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HostKit/Dispatch/HostClock.hpp"
#include "HostKit/Media/MovieReader.hpp"
#include "TolvaneMacCapture/AudioSamples.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Session = MacRecordingSession;

// A screen source the test feeds by hand.
class FakeScreen final : public ScreenSource {
public:
    std::string appName() const override { return "Fake Game"; }
    int width() const override { return 64; }
    int height() const override { return 48; }
    // A refused start throws before the handler is kept, so the frame, sound and failure calls
    // below then reach nobody. The handler is held weakly, and once its owner has let go of it
    // they do nothing either.
    void start(std::weak_ptr<ScreenSampleHandler> handler) override {
        if (failStart) throw std::runtime_error("stream refused");
        handler_ = std::move(handler);
    }
    void stop() override { stopped = true; }
    void setPaused(bool paused) override { pauses.push_back(paused); }
    // With a running source this makes the report's capture scope read "window"; a session whose
    // start failed has no source to ask and reports "application".
    bool windowFramingUsed() const override { return true; }

    void frame(std::int64_t ptsNs) {
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x80);
        if (auto h = handler_.lock())
            h->screenFrame(*SampleBuffer::makeVideo({64, 48, 256}, pixels, ptsNs, 33'333'333));
    }
    // 4800 frames are 100 ms at 48 kHz. The level of 0.25 is what the report's game peak is
    // checked against.
    void audio(std::int64_t ptsNs) {
        if (auto h = handler_.lock()) {
            h->gameAudio(
                *AudioSamples::makeBuffer(AudioSamples::gameFormat(), 4800, ptsNs, 1000, 0.25f));
        }
    }
    void fail(const std::string& text) {
        if (auto h = handler_.lock()) h->screenFailed(text);
    }

    bool failStart = false;
    std::atomic<bool> stopped{false};
    std::vector<bool> pauses;

private:
    std::weak_ptr<ScreenSampleHandler> handler_;
};

// Keeps its handler until stop() clears it, so a buffer sent after the stop goes nowhere. A
// missing microphone throws before anything is kept and leaves the stopped flag as it was.
class FakeMic final : public MicSource {
public:
    void start(Handler handler) override {
        if (missing) throw Session::SessionError::noMicrophone;
        handler_ = std::move(handler);
    }
    void stop() override {
        stopped = true;
        handler_ = nullptr;
    }
    void buffer(std::int64_t ptsNs) {
        if (handler_)
            handler_(*AudioSamples::makeBuffer(AudioSamples::micFormat(), 4800, ptsNs, 440, 0.5f),
                     ptsNs);
    }

    bool missing = false;
    bool stopped = false;

private:
    Handler handler_;
};

// Probes whose answers the test sets; the monitor beats every 5 ms. Each beat asks whether the
// game lives first, so the test counts beats there and waits for them, never for a time.
struct Probes {
    std::mutex mutex;
    std::condition_variable beat;
    std::int64_t beats = 0;
    // Far above both the free space a start needs and the level that stops a recording, so a test
    // that does not touch it meets neither.
    std::optional<std::int64_t> freeBytes = 10'000'000'000;
    std::optional<std::int64_t> fileBytes;  // none: ask the file
    bool alive = true;
    std::function<void()> exited;

    // Waits until `count` beats after the `since`th have begun: the beat before the last has
    // then run to its end (the beats run one after the other). False after 20 s.
    bool waitForBeats(std::int64_t since, std::int64_t count) {
        std::unique_lock lock(mutex);
        // With 7 beats seen and 40 wanted this waits for beat 48 to begin, by which time beat 47
        // has ended.
        return beat.wait_for(lock, 20s, [&] { return beats >= since + count + 1; });
    }

    // Starts from the system's probes and replaces those the tests control. The lambdas keep a
    // bare pointer to this object and may run on another thread, so the object must outlive the
    // session, and while a session runs its values are read and written under the mutex.
    Session::Probes make() {
        Session::Probes p = Session::Probes::system();
        p.freeBytes = [this](const std::filesystem::path&) {
            std::lock_guard lock(mutex);
            return freeBytes;
        };
        // Copied out before the member is replaced, so the fake can still ask for the real size
        // when no size is set.
        const auto real = p.fileBytes;
        p.fileBytes = [this, real](const std::filesystem::path& file) {
            std::lock_guard lock(mutex);
            return fileBytes ? fileBytes : real(file);
        };
        p.processExists = [this](std::int32_t) {
            std::lock_guard lock(mutex);
            ++beats;
            beat.notify_all();
            return alive;
        };
        p.watchExit = [this](std::int32_t,
                             std::function<void()> callback) -> std::shared_ptr<void> {
            std::lock_guard lock(mutex);
            // Nothing is watched: the callback is only kept, and a test calls it to announce the
            // exit.
            exited = std::move(callback);
            return nullptr;
        };
        p.monitorInterval = 5ms;
        return p;
    }
};

// Collects automatic stop reasons and waits for the first.
struct Stops {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StopReason> reasons;

    void operator()(StopReason reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
        changed.notify_all();
    }
    // Returns the first reason, even one that came before the call, or nothing after 20 s, so a
    // stop that never comes fails the test instead of hanging it.
    std::optional<StopReason> first() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [this] { return !reasons.empty(); });
        return reasons.empty() ? std::nullopt : std::optional(reasons.front());
    }
};

class MacRecordingSessionTest : public ::testing::Test {
protected:
    // The factories look up screen_ and mic_ when they are called, not when the session is made.
    // The screen factory counts its calls so that a test can show that none was made.
    std::shared_ptr<Session> make() {
        auto session = Session::create(
            sandbox_ / "recording.mp4", 4242, "com.example.game", std::nullopt, std::nullopt,
            [this](std::int32_t, const std::string&) {
                ++screensMade_;
                return screen_;
            },
            [this] { return mic_; }, probes_.make());
        session->onAutoStop = [this](StopReason reason) { stops_(reason); };
        return session;
    }

    // Two seconds of frames, game sound and microphone, written as fast as
    // the encoder takes them.
    void feed(std::int64_t fromNs, int frames) {
        for (int i = 0; i < frames; ++i) {
            // Thirty frames cover 999,999,990 ns. Each third frame brings 100 ms of sound, the
            // length of three frames, so both sound tracks run on without gaps.
            const std::int64_t t = fromNs + i * 33'333'333LL;
            screen_->frame(t);
            if (i % 3 == 0) {
                screen_->audio(t);
                mic_->buffer(t);
            }
        }
    }

    test::Sandbox sandbox_;
    Probes probes_;
    Stops stops_;
    std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeMic> mic_ = std::make_shared<FakeMic>();
    int screensMade_ = 0;
};

TEST_F(MacRecordingSessionTest, FreeSpaceAtStartIsCheckedBeforeAnythingIsMade) {
    struct Row {
        std::optional<std::int64_t> freeBytes;
        bool starts;
    };
    // Exactly 500,000,000 bytes are enough and one byte less is not. Unknown free space does not
    // prevent a start.
    for (const Row& row :
         {Row{500'000'000, true}, Row{499'999'999, false}, Row{std::nullopt, true}}) {
        SCOPED_TRACE(row.freeBytes.value_or(-1));
        screensMade_ = 0;
        probes_.freeBytes = row.freeBytes;
        auto session = make();
        if (row.starts) {
            EXPECT_NO_THROW(session->start());
            session->stop(MacRecordingWriter::hostNowNs());
        } else {
            try {
                session->start();
                ADD_FAILURE() << "started";
            } catch (Session::SessionError error) {
                EXPECT_EQ(error, Session::SessionError::notEnoughSpace);
            }
            // The refusal comes before the screen factory is called and before a file exists, so
            // there is nothing to tear down.
            EXPECT_EQ(screensMade_, 0);
            EXPECT_FALSE(std::filesystem::exists(session->url()));
        }
    }
}

TEST_F(MacRecordingSessionTest, SizeAndFreeSpaceThresholdsStopTheRecording) {
    struct Row {
        std::int64_t fileBytes;
        std::optional<std::int64_t> freeBytes;
        std::optional<StopReason> expected;
    };
    // The size limit includes its own value, 1,800,000,000 bytes, while free space has to fall
    // below 200,000,000. When both apply the size is reported, and unknown free space stops
    // nothing.
    const std::vector<Row> rows = {
        {1'799'999'999, 200'000'000, std::nullopt},
        {1'800'000'000, 10'000'000'000, StopReason::maxSize},
        {1'000, 199'999'999, StopReason::storageLow},
        {1'800'000'000, 1'000, StopReason::maxSize},
        {1'000, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fileBytes);
        // Restored before each start, because a row's 200,000,000 bytes or less would already be
        // refused by the check at the start; the row's own values go in once the session runs.
        probes_.freeBytes = 10'000'000'000;
        probes_.fileBytes.reset();
        {
            std::lock_guard lock(stops_.mutex);
            stops_.reasons.clear();
        }
        auto session = make();
        session->start();
        std::int64_t since = 0;
        {
            std::lock_guard lock(probes_.mutex);
            probes_.fileBytes = row.fileBytes;
            probes_.freeBytes = row.freeBytes;
            // Read under the lock that sets the row's values, so each beat counted from here on
            // sees them.
            since = probes_.beats;
        }
        if (row.expected) {
            EXPECT_EQ(stops_.first(), row.expected);
        } else {
            // Forty beats: ten rounds of the file-system checks.
            ASSERT_TRUE(probes_.waitForBeats(since, 40));
            std::lock_guard lock(stops_.mutex);
            EXPECT_TRUE(stops_.reasons.empty());
        }
        const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
        EXPECT_EQ(report.stopReason,
                  row.expected ? std::optional<std::string>(stop_reason::rawValue(*row.expected))
                               : std::nullopt);
    }
}

TEST_F(MacRecordingSessionTest, TheFirstAutomaticReasonWinsAndIsReportedOnce) {
    auto session = make();
    session->start();
    screen_->fail("stream stopped: display lost");  // the game is alive: a stream error
    std::function<void()> exited;
    std::int64_t since = 0;
    {
        std::lock_guard lock(probes_.mutex);
        // Taken out here and called outside the lock, since any probe reached from the callback
        // would lock the same mutex again.
        exited = probes_.exited;
        probes_.alive = false;
        since = probes_.beats;
    }
    ASSERT_TRUE(exited);
    exited();
    screen_->fail("stream stopped: again");
    ASSERT_TRUE(probes_.waitForBeats(since, 10));  // ten monitor beats that find the game gone
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
    {
        std::lock_guard lock(stops_.mutex);
        EXPECT_EQ(stops_.reasons, std::vector<StopReason>{StopReason::streamError});
    }
    EXPECT_EQ(report.stopReason, "stream_error");
    // Every failure message is kept, in order, after the writer's own error.
    ASSERT_GE(report.errors.size(), 2u);
    // Counted from the end because a writer error, if there is one, stands first.
    EXPECT_EQ(report.errors[report.errors.size() - 2], "stream stopped: display lost");
    EXPECT_EQ(report.errors.back(), "stream stopped: again");
    // A failure after the stop raises nothing and the second stop changes nothing.
    screen_->fail("late");
    // The whole reports are compared, so neither the later stop time nor the late failure may show
    // in the second one.
    EXPECT_EQ(session->stop(MacRecordingWriter::hostNowNs()), report);
}

TEST_F(MacRecordingSessionTest, AGameThatIsGoneStopsWithAppExited) {
    // Each round leaves one way of noticing: with the watch the process still counts as alive when
    // the callback fires; without it the callback is never called and the polling has to find the
    // game gone.
    for (const bool byWatch : {true, false}) {
        SCOPED_TRACE(byWatch);
        {
            std::lock_guard lock(stops_.mutex);
            // Left over from the first round, the old reason would satisfy first() at once.
            stops_.reasons.clear();
        }
        probes_.alive = true;
        auto session = make();
        session->start();
        std::function<void()> exited;
        {
            std::lock_guard lock(probes_.mutex);
            if (byWatch) {
                exited = probes_.exited;
            } else {
                probes_.alive = false;
            }
        }
        if (exited) exited();
        EXPECT_EQ(stops_.first(), StopReason::appExited);
        // A stream that dies with the game counts as the game's exit too.
        {
            std::lock_guard lock(probes_.mutex);
            probes_.alive = false;
        }
        screen_->fail("stream stopped: gone");
        EXPECT_EQ(session->stop(MacRecordingWriter::hostNowNs()).stopReason, "app_exited");
    }
}

TEST_F(MacRecordingSessionTest, AFailedStartTearsDownEverythingAndLeavesNoFile) {
    struct Row {
        bool micMissing;
        bool screenFails;
    };
    for (const Row& row : {Row{true, false}, Row{false, true}}) {
        // Fresh fakes for each row, so a stop flag set in the row before cannot pass for this
        // one's.
        screen_ = std::make_shared<FakeScreen>();
        mic_ = std::make_shared<FakeMic>();
        mic_->missing = row.micMissing;
        screen_->failStart = row.screenFails;
        auto session = make();
        EXPECT_ANY_THROW(session->start());
        EXPECT_TRUE(screen_->stopped);
        EXPECT_TRUE(mic_->stopped || row.micMissing);
        EXPECT_FALSE(std::filesystem::exists(session->url()));
        const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
        EXPECT_EQ(report.fileBytes, 0);
        EXPECT_EQ(report.videoFramesAppended, 0);
        EXPECT_EQ(report.captureScope, "application");  // no source is left to ask
    }
    mic_ = std::make_shared<FakeMic>();
    mic_->missing = true;
    // The screen is still the one from the last row, whose start fails too; with both sources
    // failing, the microphone's error must come out.
    auto session = make();
    try {
        session->start();
        ADD_FAILURE() << "started without a microphone";
    } catch (Session::SessionError error) {
        EXPECT_EQ(error, Session::SessionError::noMicrophone);
    }
}

TEST_F(MacRecordingSessionTest, TheReportMatchesTheWrittenFile) {
    auto session = make();
    std::atomic<std::int64_t> firstFrame{0};
    session->onFirstFrame = [&](std::int64_t ns) { firstFrame = ns; };
    session->start();
    const std::int64_t t0 = HostClock::nowNs();
    feed(t0, 30);
    session->pause(t0 + 1'000'000'000);
    session->resume(t0 + 1'500'000'000);
    feed(t0 + 1'500'000'000, 30);
    // 2.5 s from the first frame less the pause of 0.5 s leaves the 2.0 s checked below. The times
    // are passed in, so the test's own speed does not matter.
    const RecordingReport report = session->stop(t0 + 2'500'000'000);
    EXPECT_EQ(screen_->pauses, (std::vector<bool>{true, false}));
    EXPECT_EQ(firstFrame.load(), t0);

    const std::optional<MovieInfo> movie = MovieReader::read(session->url());
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_EQ(report.audioTrackCount, 2);
    // The message is evaluated only when the check fails, and then the list has a front.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.fileBytes,
              static_cast<std::int64_t>(std::filesystem::file_size(session->url())));
    EXPECT_EQ(report.targetApp, "Fake Game");
    EXPECT_EQ(report.captureWidth, 64);
    EXPECT_EQ(report.captureScope, "window");
    EXPECT_GT(report.videoFramesAppended, 0);
    for (const MovieTrackInfo& track : movie->tracks) {
        if (track.mediaType == "video") {
            // Compared with the report rather than with the 60 frames fed, since a busy input may
            // refuse some.
            EXPECT_EQ(track.packetCount, report.videoFramesAppended);
        }
    }
    EXPECT_NEAR(report.timelineSeconds, 2.0, 0.05);
    EXPECT_NEAR(report.pausedSeconds, 0.5, 0.01);
    EXPECT_TRUE(report.micSignalSeen);
    EXPECT_GT(report.gamePeak, 0.2);
    EXPECT_FALSE(report.stopReason);
}

}  // namespace
}  // namespace tolvane
