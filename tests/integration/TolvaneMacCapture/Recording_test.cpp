// Whole recordings of the test game under scripts/rig.sh (Xvfb, openbox,
// PulseAudio with the 440 Hz "mic" source): the file's streams, the game's
// pixels inside the destination rectangle even under a window of ours, the
// game's own tone and not another client's, the microphone's sine, a window
// that moves and resizes, and a game that quits. Outside the rig (no
// $DISPLAY) the cases skip with that reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCapture/SCKScreenSource.hpp"
#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SoundTrack.hpp"
#include "tests/support/TestGameProcess.hpp"

// Runs a real test game on an X display and records it through MacRecordingSession, then decodes
// the file and checks pixels, tones and report. The fixture's record() starts a session, returns
// once the first frame is in or the wait has run out, and collects the callbacks in Events, where
// the test thread waits for them. Cases first wait until the game has a window and a sound stream,
// because both are captured. One case skips the session and reads frames straight from the screen
// source; another starts this binary again as a process to kill.
extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;
// Has to match the identifier of the test game, since sessions and the target resolver get it
// together with the pid.
const std::string testGameId = "com.tolvane.varirode.macos.testgame";

using test::eventually;

// The test game with a requests file, and the identity a recording checks it by.
class Process : public test::RequestedTestGame {
public:
    using RequestedTestGame::RequestedTestGame;
    // Looked up afresh on each call, so it is empty when no running application has this pid.
    std::optional<GameProcessIdentity> identity() const {
        const auto running = hostkit::runningApplication(pid());
        if (!running) return std::nullopt;
        return GameProcessIdentity{running->bundlePath, running->launchDate};
    }
};

std::string run(const std::string& command) { return test::commandOutput(command); }

using test::tonePower;

// One audio track of the file as 48 kHz mono samples.
std::vector<double> decodeAudio(const std::filesystem::path& file, int track) {
    // The number counts audio tracks only: 0 is the microphone and 1 is the game.
    return test::decodeAudioTrack(file, track);
}
double power(const std::vector<double>& samples, double hz) { return tonePower(samples, hz); }

// The index of the sink input the process plays through; empty when none.
std::string sinkInputOf(std::int32_t pid) {
    const std::string list = run("pactl list sink-inputs");
    // The closing quote is part of the search text, so pid 12 does not match a stream of pid 123.
    const std::size_t claim = list.find("application.process.id = \"" + std::to_string(pid) + "\"");
    if (claim == std::string::npos) return {};
    // The index stands in the heading above the properties, so the search runs backwards from the
    // pid to the nearest heading.
    const std::size_t header = list.rfind("Sink Input #", claim);
    if (header == std::string::npos) return {};
    // The heading text is 12 characters long. For "Sink Input #57" the rest of the line gives
    // "57", without the line break.
    const std::size_t from = header + 12;
    return list.substr(from, list.find('\n', from) - from);
}

struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
    std::array<int, 3> at(double x, double y) const {
        // Rows are packed at three bytes a pixel and fractions of a coordinate are cut off. In a
        // picture 640 wide, (8, 8) starts at byte (8 * 640 + 8) * 3 = 15,384. There is no bounds
        // check, so callers must first know that rgb has its full size, as expectGameIn does.
        const std::size_t i =
            (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
        // The cast matters where char is signed: a full 255 would otherwise read as -1.
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

// The video frame shown `seconds` into the movie.
Picture frameAt(const std::filesystem::path& file, double seconds, int width, int height) {
    // Raw output has no header, so width and height must be the video's real size. If ffmpeg
    // fails, rgb is empty or short and the size check in expectGameIn reports it.
    return Picture{width, height,
                   run("ffmpeg -v error -ss " + std::to_string(seconds) + " -i '" + file.string() +
                       "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -")};
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i) {
        // Allows for colour shifts from lossy encoding and conversion. Against {255, 0, 0}, a
        // pixel of {220, 30, 10} passes with differences of 35, 30 and 10, while a red of 214
        // fails by one.
        if (std::abs(got[i] - want[i]) > 40) return false;
    }
    return true;
}

// The four corner markers of the test game inside `dest`, and black outside it.
void expectGameIn(const Picture& picture, const ScreenRect& dest) {
    // Guards the unchecked indexing in Picture::at. A fatal assertion leaves only this helper, and
    // the calling test goes on.
    ASSERT_EQ(picture.rgb.size(), static_cast<std::size_t>(picture.width) * picture.height * 3);
    // Samples 8 pixels inside each corner, clear of edges that scaling and compression blur.
    const double in = 8;
    EXPECT_TRUE(near(picture.at(dest.x + in, dest.y + in), {255, 0, 0})) << "top left";
    EXPECT_TRUE(near(picture.at(dest.maxX() - in, dest.y + in), {0, 255, 0})) << "top right";
    EXPECT_TRUE(near(picture.at(dest.x + in, dest.maxY() - in), {0, 0, 255})) << "bottom left";
    EXPECT_TRUE(near(picture.at(dest.maxX() - in, dest.maxY() - in), {255, 255, 255}))
        << "bottom right";
    // The margin is sampled halfway between the picture's edge and the game, so a margin of 16
    // keeps the sample 8 pixels from either. Narrower margins are not judged.
    if (dest.x >= 16) {
        EXPECT_TRUE(near(picture.at(dest.x / 2, picture.height / 2.0), {0, 0, 0})) << "left of it";
    }
    if (dest.y >= 16) {
        EXPECT_TRUE(near(picture.at(picture.width / 2.0, dest.y / 2), {0, 0, 0})) << "above it";
    }
}

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int64_t> firstFrameNs;
    std::vector<StopReason> stops;

    template <typename P>
    bool wait(P predicate, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so it may read the fields but must not lock
        // again. It is also tested before sleeping, so an event that came before the call is not
        // missed. After a timeout the result is the predicate's last value.
        return changed.wait_for(lock, limit, [&] { return predicate(); });
    }
};

class RecordingX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the X display and sound server of scripts/rig.sh";
    }

    std::shared_ptr<MacRecordingSession> record(const Process& game) {
        // The last argument supplies the screen source. Building it here lets the fixture keep a
        // pointer of its concrete type, which the resize case uses to read the current crop.
        auto session = MacRecordingSession::create(
            sandbox_ / "recording.mp4", game.pid(), testGameId, game.identity(), std::nullopt,
            [this, identity = game.identity()](std::int32_t pid, const std::string& bundleId) {
                source_ = SCKScreenSource::make(pid, bundleId, identity);
                return std::shared_ptr<ScreenSource>(source_);
            });
        // Both callbacks are set before start(), so even a very early frame or stop is recorded.
        // They use the fixture's events_, which must outlive them.
        session->onFirstFrame = [this](std::int64_t ns) {
            std::lock_guard lock(events_.mutex);
            events_.firstFrameNs = ns;
            events_.changed.notify_all();
        };
        session->onAutoStop = [this](StopReason reason) {
            std::lock_guard lock(events_.mutex);
            events_.stops.push_back(reason);
            events_.changed.notify_all();
        };
        session->start();
        // A non-fatal check, because fatal assertions need a function that returns void. Without a
        // first frame the test fails but still gets its session.
        EXPECT_TRUE(events_.wait([this] { return events_.firstFrameNs.has_value(); }))
            << "no first frame";
        return session;
    }

    // Waits for the game's window to be listed and its sound to play.
    static void waitForGame(const Process& game) {
        // Each condition is polled, since the window and the sound stream can appear at different
        // times after the game starts.
        ASSERT_TRUE(eventually([&] { return !WindowServer::windows(game.pid()).empty(); }));
        ASSERT_TRUE(eventually([&] {
            return run("pactl list sink-inputs")
                       .find("application.process.id = \"" + std::to_string(game.pid()) + "\"") !=
                   std::string::npos;
        }));
    }

    // Declared first and so destroyed last of these members: the directory outlasts the fixture's
    // hold on the source.
    test::Sandbox sandbox_;
    Events events_;
    std::shared_ptr<SCKScreenSource> source_;
};

TEST_F(RecordingX11, TwentySecondsWithAPauseHoldTheGamesPixelsToneAndTheMicrophone) {
    Process game(sandbox_, {"--at", "200,150", "--size", "640x480", "--tone", "1000"});
    // A second client with sound but no window. Its 2500 Hz must not turn up in the game track.
    Process other(sandbox_, {"--no-window", "--tone", "2500"});
    waitForGame(game);

    // A window of ours over the game's top-left corner must never show.
    xcb_connection_t* own = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(own), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
    // Only reserves an identifier; the window itself is created by the request below.
    const xcb_window_t cover = xcb_generate_id(own);
    // The values must follow the order of the mask bits, background pixel before override
    // redirect. Magenta is far from the red marker it covers, so a leak would fail the top-left
    // check.
    const std::uint32_t values[] = {0xff00ff, 1};
    // Spans x 150 to 450 and y 100 to 350, so it covers the game's corner at (200, 150). Override
    // redirect keeps the window manager from moving or framing it.
    xcb_create_window(own, XCB_COPY_FROM_PARENT, cover, screen->root, 150, 100, 300, 250, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(own, cover);
    // Requests are buffered on the client side, so without the flush the cover might not be on
    // screen during the recording.
    xcb_flush(own);

    auto session = record(game);
    // Every later moment is measured from here, so delays in one step do not add up. Recording for
    // 8 s, pausing for 2 s and recording for 10 s more gives the 18 s expected below.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(started +
                                  8s);  // the recording's own length, not a wait for an event
    session->pause(MacRecordingWriter::hostNowNs());
    std::this_thread::sleep_until(started + 10s);
    session->resume(MacRecordingWriter::hostNowNs());
    std::this_thread::sleep_until(started + 20s);
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
    xcb_disconnect(own);

    const std::optional<MovieInfo> movie = MovieReader::read(session->url());
    ASSERT_TRUE(movie);
    int h264 = 0, aac = 0;
    std::int64_t videoPackets = 0;
    for (const MovieTrackInfo& track : movie->tracks) {
        if (track.mediaType == "video" && track.codecName == "h264") {
            ++h264;
            videoPackets = track.packetCount;
        }
        if (track.mediaType == "audio" && track.codecName == "aac") ++aac;
    }
    EXPECT_EQ(h264, 1);
    EXPECT_EQ(aac, 2);
    // Together with the two counts above, this rules out a further track of another type or codec.
    EXPECT_EQ(movie->tracks.size(), 3u);

    // The counters are the file's.
    EXPECT_EQ(report.videoFramesAppended, videoPackets);
    EXPECT_EQ(report.audioTrackCount, 2);
    EXPECT_EQ(report.fileBytes,
              static_cast<std::int64_t>(std::filesystem::file_size(session->url())));
    EXPECT_EQ(report.captureScope, "window");
    EXPECT_NEAR(report.pausedSeconds, 2.0, 0.3);
    EXPECT_NEAR(report.timelineSeconds, 18.0, 1.0);
    // Frames kept flowing over the 18 s recorded (at least 10 a second even
    // in a sanitizer build on a loaded machine; the bench measures the rate).
    EXPECT_GT(report.videoFramesAppended, 18 * 10);
    EXPECT_TRUE(report.micSignalSeen);
    EXPECT_FALSE(report.stopReason);

    const OutputSize output{static_cast<int>(report.captureWidth),
                            static_cast<int>(report.captureHeight)};
    const ScreenRect dest = CaptureGeometry::destinationRect(ScreenSize{640, 480}, output);
    // One moment on each side of the pause. The pause is cut out of the movie, so 12 s in the file
    // is about 14 s after the start.
    for (const double at : {3.0, 12.0}) {
        SCOPED_TRACE(at);
        expectGameIn(frameAt(session->url(), at, output.width, output.height), dest);
    }

    const std::vector<double> gameTrack = decodeAudio(session->url(), 1);
    // At 48,000 samples a second this asks for more than 10 s of sound, so the power figures do
    // not rest on a short scrap.
    ASSERT_GT(gameTrack.size(), 48'000u * 10);
    EXPECT_GT(power(gameTrack, 1000), 100 * power(gameTrack, 2500))
        << "the other client's tone is in the game track";
    // The ratio above says nothing about loudness, so this sets a floor that a nearly silent track
    // would miss.
    EXPECT_GT(power(gameTrack, 1000), 0.001);
    const std::vector<double> micTrack = decodeAudio(session->url(), 0);
    // Compared with the game's 1000 Hz, so game sound leaking into the microphone track would fail
    // as well.
    EXPECT_GT(power(micTrack, 440), 100 * power(micTrack, 1000))
        << "the microphone track is not the sine source";
}

TEST_F(RecordingX11, AWindowThatMovesAndResizesStaysFramed) {
    Process game(sandbox_, {"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    waitForGame(game);
    auto session = record(game);
    ASSERT_TRUE(source_);
    game.request("move 700 300");
    ASSERT_TRUE(eventually([&] {
        // The crop is in screen coordinates, and requests are carried out by another process, so
        // the configuration is polled until it shows the new position.
        const auto config = source_->configurationForTests();
        return config && config->sourceRect.x == 700 && config->sourceRect.y == 300;
    })) << "the crop did not follow the move";
    // Changes the shape from 4:3 to 2:1, so the game's place inside the unchanged output size has
    // to be computed anew.
    game.request("resize 800 400");
    ASSERT_TRUE(eventually([&] {
        const auto config = source_->configurationForTests();
        return config && config->sourceRect.width == 800 && config->sourceRect.height == 400;
    })) << "the crop did not follow the resize";
    // Two more seconds with the new framing.
    std::this_thread::sleep_for(2s);
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
    const OutputSize output{static_cast<int>(report.captureWidth),
                            static_cast<int>(report.captureHeight)};
    const ScreenRect dest = CaptureGeometry::destinationRect(ScreenSize{800, 400}, output);
    // Half a second before the end lies within the two seconds recorded after the resize, so the
    // frame has the new framing.
    expectGameIn(frameAt(session->url(), report.timelineSeconds - 0.5, output.width, output.height),
                 dest);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
}

// Keeps the newest frame a source hands over.
struct NewestFrame final : ScreenSampleHandler {
    std::mutex mutex;
    std::optional<SampleBuffer> frame;
    void screenFrame(const SampleBuffer& buffer) override {
        std::lock_guard lock(mutex);
        // Each frame replaces the one before, so a reader sees the latest state and no backlog.
        frame = buffer;
    }
    void gameAudio(const SampleBuffer&) override {}
    void screenFailed(const std::string&) override {}

    // The newest frame's colour at (x, y) as red, green, blue.
    std::optional<std::array<int, 3>> at(int x, int y) {
        std::lock_guard lock(mutex);
        // Empty before the first frame, for a buffer without a video format and for points outside
        // the frame. Callers that poll treat this as not there yet.
        if (!frame || frame->videoFormat() == nullptr) return std::nullopt;
        const VideoFormatDescription& format = *frame->videoFormat();
        if (x < 0 || y < 0 || x >= format.width || y >= format.height) return std::nullopt;
        // Steps by the frame's own row length, which may be more than four bytes times the width.
        const std::uint8_t* px = frame->plane(0).data() +
                                 static_cast<std::size_t>(y) * format.bytesPerRow +
                                 static_cast<std::size_t>(x) * 4;
        // Pixels are stored as blue, green, red and alpha, so the order is reversed to match the
        // colours the tests name.
        return std::array<int, 3>{px[2], px[1], px[0]};
    }
};

// Frames as large as the window: the window across the whole frame, then across its whole width
// only (read in place as well), then narrower (copied in). Frames reuse their memory, so each
// framing must show the game's corners where it now lies and black, not an earlier frame's
// pixels, around it.
TEST_F(RecordingX11, FramesOfTheWindowsOwnSizeShowOnlyBlackAroundItOnceItShrinks) {
    Process game(sandbox_, {"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    waitForGame(game);
    ResolvedTarget target = CaptureTargetResolver::resolve(game.pid(), testGameId, {}, 10);
    // The resolver's size is replaced before the tracker is built from it, and the framing then
    // comes from that tracker. Keeping an earlier tracker or framing would leave the target's
    // parts disagreeing about the frame size.
    target.encodedSize = {640, 480};
    target.tracker = WindowTracker(game.pid(), target.encodedSize);
    const auto framing = target.tracker.update(WindowServer::windows(game.pid()),
                                               DisplayCache::shared().displays(), 0, true);
    ASSERT_TRUE(framing);
    target.framing = *framing;
    const auto source = SCKScreenSource::create(target);
    const auto frames = std::make_shared<NewestFrame>();
    source->start(frames);

    struct Row {
        double width;
        double height;
    };
    for (const Row& row : {Row{640, 480}, Row{640, 240}, Row{320, 480}}) {
        const std::string size = std::to_string(static_cast<int>(row.width)) + " " +
                                 std::to_string(static_cast<int>(row.height));
        SCOPED_TRACE(size);
        // The window already has the first row's size, so a request is sent only for the later
        // two.
        if (row.width != 640 || row.height != 480) game.request("resize " + size);
        const ScreenRect dest =
            CaptureGeometry::destinationRect(ScreenSize{row.width, row.height}, {640, 480});
        // False while no frame has come, so it can be polled from the start.
        const auto is = [&](double x, double y, std::array<int, 3> want) {
            const auto got = frames->at(static_cast<int>(x), static_cast<int>(y));
            return got && near(*got, want);
        };
        const double in = 8;
        // Frames with the previous framing may still arrive after the request. Once all four
        // corners are in their new places the new framing is in effect, and only then are the
        // margins checked, each with a single look.
        ASSERT_TRUE(eventually([&] {
            return is(dest.x + in, dest.y + in, {255, 0, 0}) &&
                   is(dest.maxX() - in, dest.y + in, {0, 255, 0}) &&
                   is(dest.x + in, dest.maxY() - in, {0, 0, 255}) &&
                   is(dest.maxX() - in, dest.maxY() - in, {255, 255, 255});
        })) << "the game's corners are not where the framing puts them";
        // Both sides are sampled halfway into their margins. For a game from x 160 to 480 in the
        // 640 wide frame, that is x 80 and x 560.
        if (dest.x >= 16) {
            EXPECT_TRUE(is(dest.x / 2, 240, {0, 0, 0})) << "left of it";
            EXPECT_TRUE(is((dest.maxX() + 640) / 2, 240, {0, 0, 0})) << "right of it";
        }
        if (dest.y >= 16) {
            EXPECT_TRUE(is(320, dest.y / 2, {0, 0, 0})) << "above it";
            EXPECT_TRUE(is(320, (dest.maxY() + 480) / 2, {0, 0, 0})) << "below it";
        }
    }
    source->stop();
}

TEST_F(RecordingX11, TheGameQuittingStopsTheRecordingWithAReadableFile) {
    Process game(sandbox_, {"--at", "100,100", "--size", "320x240", "--tone", "1000"});
    waitForGame(game);
    auto session = record(game);
    std::this_thread::sleep_for(1s);
    // The game ends on its own signal, so what is tested is the session noticing the exit without
    // being told.
    game.stop(SIGTERM);
    ASSERT_TRUE(events_.wait([this] { return !events_.stops.empty(); })) << "no automatic stop";
    EXPECT_EQ(events_.stops.front(), StopReason::appExited);
    // The report is still fetched through stop() after the automatic stop, and has to name the
    // original reason.
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
    EXPECT_EQ(report.stopReason, "app_exited");
    const std::optional<MovieInfo> movie = MovieReader::read(session->url());
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_GT(report.videoFramesAppended, 0);
}

TEST_F(RecordingX11, SoundMovedToAnotherSinkIsFollowedAndAClosedWindowLeavesTheRecordingGoing) {
    // pactl prints the index of the module it loaded, which is kept to unload it at the end.
    const std::string module =
        run("pactl load-module module-null-sink sink_name=moved_out rate=48000");
    ASSERT_FALSE(module.empty());
    Process game(sandbox_, {"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    waitForGame(game);
    auto session = record(game);
    // Read before the move, because the index identifies the stream whichever sink it plays to.
    const std::string input = sinkInputOf(game.pid());
    ASSERT_FALSE(input.empty());
    const auto moved = std::chrono::steady_clock::now();
    EXPECT_EQ(std::system(("pactl move-sink-input " + input + " moved_out").c_str()), 0);
    // Closes the window but not the game, so the recording loses its picture source while the
    // process lives on.
    game.request("close");
    std::string sink = run("pactl list short sinks | grep moved_out | cut -f1");
    // Drops the line break at the end of the command's output, which would spoil the search below.
    sink.erase(sink.find_last_not_of("\n") + 1);
    ASSERT_TRUE(eventually([&] {
        // The line break added in front lets the first row match like the others. With the tabs it
        // makes both fields match whole: stream 5 on sink 3 is looked for as "5", tab, "3", tab at
        // the start of a row, so stream 15 does not match.
        return ("\n" + run("pactl list short sink-inputs"))
                   .find("\n" + input + "\t" + sink + "\t") != std::string::npos;
    })) << "the sink input did not move";
    std::this_thread::sleep_until(moved + 4s);  // recording length after the move
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
    run("pactl unload-module " + module);

    // The game is alive: no automatic stop, and the file is whole.
    EXPECT_FALSE(report.stopReason);
    EXPECT_EQ(report.audioTrackCount, 2);
    EXPECT_TRUE(report.fileErrors.empty());
    // The last two seconds of the game track still hold the tone.
    std::vector<double> gameTrack = decodeAudio(session->url(), 1);
    // More than 3 s of samples, which also makes it valid to step 2 s back from the end below.
    ASSERT_GT(gameTrack.size(), 48'000u * 3);
    // Runs from 2 s to half a second before the end, 72,000 samples. The recording went on for
    // about 4 s after the move, so this stretch was played through the new sink.
    const std::vector<double> tail(gameTrack.end() - 48'000 * 2, gameTrack.end() - 24'000);
    EXPECT_GT(power(tail, 1000), 0.001) << "the tone was lost when its sink input moved";
}

// The recording process of the next case: records the game whose pid is in
// $TOLVANE_RECORD_CHILD_PID into $TOLVANE_RECORD_CHILD_FILE until it is killed.
TEST_F(RecordingX11, ChildRecordsUntilKilled) {
    const char* file = std::getenv("TOLVANE_RECORD_CHILD_FILE");
    const char* pid = std::getenv("TOLVANE_RECORD_CHILD_PID");
    // In an ordinary run of the whole suite these variables are unset and the case skips.
    if (file == nullptr || pid == nullptr)
        GTEST_SKIP() << "only run as the recording process of another case";
    const std::int32_t gamePid = std::atoi(pid);
    auto session =
        MacRecordingSession::create(file, gamePid, testGameId, std::nullopt, std::nullopt);
    session->start();
    // Longer than the 60 s the parent waits for fragments, so the child does not finish by itself
    // during that wait.
    std::this_thread::sleep_for(120s);  // killed long before
}

TEST_F(RecordingX11, AKilledRecordingProcessLeavesAFileReadableToItsLastFragment) {
    Process game(sandbox_, {"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    waitForGame(game);
    const std::filesystem::path file = sandbox_ / "killed.mp4";
    // The path of the running test binary, so the child is this same program, limited by the
    // filter to the recording case.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=RecordingX11.ChildRecordsUntilKilled"};
    std::vector<std::string> env = {"TOLVANE_RECORD_CHILD_FILE=" + file.string(),
                                    "TOLVANE_RECORD_CHILD_PID=" + std::to_string(game.pid())};
    // The rest of the environment goes along because the child's SetUp needs DISPLAY and would
    // skip without it.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // These arrays point into the strings of args and env, so they are filled only after both
    // lists are complete. Adding a string later could move the others and leave the pointers
    // dangling. Each array ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns an error number directly, and 0 means the child was created.
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    // Fragments are closed at every key frame (every 2 s); wait for two.
    std::int64_t packetsBefore = 0;
    ASSERT_TRUE(eventually(
        [&] {
            // Reads the file while the child is still writing it. Until it can be read and holds
            // two fragments, the poll simply tries again.
            const std::optional<MovieInfo> movie = MovieReader::read(file);
            if (!movie || movie->movieFragments < 2) return false;
            for (const MovieTrackInfo& track : movie->tracks) {
                if (track.mediaType == "video") packetsBefore = track.packetCount;
            }
            return packetsBefore > 0;
        },
        60s));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child was still recording when killed. One that had skipped or failed
    // would have exited by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::optional<MovieInfo> movie = MovieReader::read(file);
    ASSERT_TRUE(movie) << "the killed recording cannot be read";
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_EQ(movie->audioTrackCount(), 2);
    for (const MovieTrackInfo& track : movie->tracks) {
        if (track.mediaType == "video") {
            // The child may have added fragments between the last poll and the kill, so the count
            // can be higher, but packets already seen in the file must not be lost.
            EXPECT_GE(track.packetCount, packetsBefore);
        }
    }
}

}  // namespace
}  // namespace tolvane
