// Recordings of the test game under scripts/rig.sh while its window leaves the screen: minimised
// and restored, the recording holds black where the game is not shown (never the pixels of
// another program's window beneath it) and goes on recording the game once it is back; moved
// to the second of two monitors, the framing follows it and the first monitor's content never
// shows. Outside the
// rig (no $DISPLAY) the cases skip with that reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCapture/SCKScreenSource.hpp"
#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SoundTrack.hpp"
#include "tests/support/TestGameProcess.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
const std::string testGameId = "com.tolvane.varirode.macos.testgame";

using test::eventually;

std::string run(const std::string& command) { return test::commandOutput(command); }

using Rgb = std::array<int, 3>;

bool near(Rgb got, Rgb want) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > 40) return false;
    }
    return true;
}

// Every frame of the movie, four a second, scaled to 192 x 108 without blending neighbours.
struct Frames {
    static constexpr int width = 192;
    static constexpr int height = 108;
    std::vector<std::string> frames;

    explicit Frames(const std::filesystem::path& file) {
        const std::string raw = run("ffmpeg -v error -i '" + file.string() +
                                    "' -vf fps=4,scale=192:108:flags=neighbor -f rawvideo "
                                    "-pix_fmt rgb24 -");
        const std::size_t size = static_cast<std::size_t>(width) * height * 3;
        for (std::size_t at = 0; at + size <= raw.size(); at += size) {
            frames.push_back(raw.substr(at, size));
        }
    }

    static int count(const std::string& frame, Rgb colour) {
        int n = 0;
        for (std::size_t i = 0; i + 2 < frame.size(); i += 3) {
            const Rgb pixel{static_cast<unsigned char>(frame[i]),
                            static_cast<unsigned char>(frame[i + 1]),
                            static_cast<unsigned char>(frame[i + 2])};
            if (near(pixel, colour)) ++n;
        }
        return n;
    }
    static bool black(const std::string& frame) {
        return count(frame, {0, 0, 0}) == width * height;
    }
    // The game's grey with its red marker.
    static bool game(const std::string& frame) {
        return count(frame, {255, 0, 0}) > 0 && count(frame, {128, 128, 128}) > width * height / 8;
    }
};

// A plain magenta window that the window manager places and stacks as any other.
class MagentaWindow final {
public:
    MagentaWindow(int x, int y, int width, int height) : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_) != 0) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {0xff00ff, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        // WM_NORMAL_HINTS with the user's position and size, so the manager keeps both.
        std::uint32_t hints[18] = {1 | 2};
        hints[1] = static_cast<std::uint32_t>(x);
        hints[2] = static_cast<std::uint32_t>(y);
        hints[3] = static_cast<std::uint32_t>(width);
        hints[4] = static_cast<std::uint32_t>(height);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        const char pidName[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t* pidAtom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof pidName - 1, pidName), nullptr);
        if (pidAtom != nullptr) {
            const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, pidAtom->atom,
                                XCB_ATOM_CARDINAL, 32, 1, &pid);
            std::free(pidAtom);
        }
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }
    ~MagentaWindow() { xcb_disconnect(c_); }
    MagentaWindow(const MagentaWindow&) = delete;
    MagentaWindow& operator=(const MagentaWindow&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0 && window_ != 0; }

private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
};

// Another program's window (the capture never lists this process's own): X Y W H; it stays until
// the process is killed.
int magentaWindowMain(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4) return 2;
    const MagentaWindow window(std::stoi(arguments[0]), std::stoi(arguments[1]),
                               std::stoi(arguments[2]), std::stoi(arguments[3]));
    if (!window.ok()) return 3;
    for (;;) ::pause();
}
const test::ChildEntry magentaWindow("magenta-window", magentaWindowMain);

// The child above, killed when the test lets go of it.
class OtherProgram final {
public:
    explicit OtherProgram(const std::vector<std::string>& arguments)
        : pid_(test::startChild("magenta-window", arguments)) {}
    ~OtherProgram() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class Process : public test::RequestedTestGame {
public:
    using RequestedTestGame::RequestedTestGame;
    std::optional<GameProcessIdentity> identity() const {
        const auto running = hostkit::runningApplication(pid());
        if (!running) return std::nullopt;
        return GameProcessIdentity{running->bundlePath, running->launchDate};
    }
};

class WindowFailuresX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the X display and sound server of scripts/rig.sh";
    }

    std::shared_ptr<MacRecordingSession> record(const Process& game) {
        auto session = MacRecordingSession::create(
            sandbox_ / "recording.mp4", game.pid(), testGameId, game.identity(), std::nullopt,
            [this, identity = game.identity()](std::int32_t pid, const std::string& bundleId) {
                source_ = SCKScreenSource::make(pid, bundleId, identity);
                return std::shared_ptr<ScreenSource>(source_);
            });
        session->onFirstFrame = [this](std::int64_t) {
            std::lock_guard lock(mutex_);
            firstFrame_ = true;
            changed_.notify_all();
        };
        session->onAutoStop = [this](StopReason reason) {
            std::lock_guard lock(mutex_);
            stops_.push_back(reason);
        };
        session->start();
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [this] { return firstFrame_; }))
            << "no first frame";
        return session;
    }

    // The game's main window while it is on screen.
    static std::optional<WindowCandidate> gameWindow(const Process& game) {
        const std::vector<WindowCandidate> windows = WindowServer::windows(game.pid());
        if (windows.empty()) return std::nullopt;
        return windows.front();
    }

    bool framedOnWindow(const ScreenRect& frame) const {
        const auto config = source_->configurationForTests();
        return config && config->sourceRect.x == frame.x && config->sourceRect.y == frame.y &&
               config->sourceRect.width == frame.width && config->sourceRect.height == frame.height;
    }

    test::Sandbox sandbox_;
    std::shared_ptr<SCKScreenSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool firstFrame_ = false;
    std::vector<StopReason> stops_;
};

TEST_F(WindowFailuresX11, AMinimisedWindowIsRecordedBlackAndTheGameAgainOnceRestored) {
    // Mapped before the game, so the game lies on top of it until the game is minimised.
    const OtherProgram beneath({"150", "100", "800", "600"});
    ASSERT_TRUE(eventually([&] { return !WindowServer::windows(beneath.pid()).empty(); }));
    Process game(sandbox_, {"--at", "200,150", "--size", "640x480", "--tone", "1000"});
    std::optional<WindowCandidate> window;
    ASSERT_TRUE(eventually([&] {
        window = gameWindow(game);
        return window && window->isOnScreen;
    }));
    const ScreenRect placed = window->frame;
    auto session = record(game);
    ASSERT_TRUE(source_);
    ASSERT_TRUE(eventually([&] { return framedOnWindow(placed); }));
    std::this_thread::sleep_for(1s);  // recording length before the minimise

    const std::string id = std::to_string(window->windowID);
    ASSERT_EQ(std::system(("xdotool windowminimize " + id).c_str()), 0);
    // The capture lists windows on screen only.
    ASSERT_TRUE(eventually([&] { return !gameWindow(game); }))
        << "the window manager did not minimise the game";
    // Past the tracker's 1 s without a usable window, so the whole display is framed too.
    ASSERT_TRUE(eventually([&] {
        const auto config = source_->configurationForTests();
        return config && config->sourceRect.width == 1920 && config->sourceRect.height == 1080;
    })) << "the framing did not fall back to the display";
    std::this_thread::sleep_for(1s);  // recording length on the whole display
    ASSERT_EQ(std::system(("xdotool windowactivate " + id).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return framedOnWindow(placed); }))
        << "the framing did not come back to the restored window";
    std::this_thread::sleep_for(2s);  // recording length after the restore
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());

    EXPECT_FALSE(report.stopReason) << *report.stopReason;
    EXPECT_TRUE(stops_.empty());
    const std::optional<MovieInfo> movie = MovieReader::read(session->url());
    ASSERT_TRUE(movie) << "the recording cannot be read";
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_EQ(movie->audioTrackCount(), 2);

    const Frames frames(session->url());
    ASSERT_GT(frames.frames.size(), 8u);
    std::size_t firstBlack = frames.frames.size();
    std::size_t gameBeforeBlack = 0;
    std::size_t gameAfterBlack = 0;
    for (std::size_t i = 0; i < frames.frames.size(); ++i) {
        const std::string& frame = frames.frames[i];
        EXPECT_EQ(Frames::count(frame, {255, 0, 255}), 0)
            << "frame " << i << " shows the window beneath the game";
        if (Frames::black(frame) && firstBlack == frames.frames.size()) firstBlack = i;
        if (Frames::game(frame)) ++(i < firstBlack ? gameBeforeBlack : gameAfterBlack);
    }
    EXPECT_LT(firstBlack, frames.frames.size()) << "no black frame while the game was minimised";
    EXPECT_GE(gameBeforeBlack, 1u) << "the game before it was minimised";
    EXPECT_TRUE(Frames::game(frames.frames.back())) << "the game after it was restored";
    // Two seconds after the restore at four frames a second.
    EXPECT_GE(gameAfterBlack, 6u);
}

int xrandr(const std::string& arguments) {
    return std::system(("xrandr " + arguments + " >/dev/null").c_str());
}

TEST_F(WindowFailuresX11, AWindowMovedToTheSecondMonitorIsFollowedWithoutTheFirstMonitorsContent) {
    DisplayCache& cache = DisplayCache::shared();
    ASSERT_EQ(cache.displays().size(), 1u);
    ASSERT_EQ(xrandr("--setmonitor TOLVANE-LEFT 960/254x1080/286+0+0 screen"), 0);
    ASSERT_EQ(xrandr("--setmonitor TOLVANE-RIGHT 960/254x1080/286+960+0 none"), 0);
    struct Restore {
        ~Restore() {
            xrandr("--delmonitor TOLVANE-LEFT");
            xrandr("--delmonitor TOLVANE-RIGHT");
            // The next case must not see these monitors.
            EXPECT_TRUE(eventually([] { return DisplayCache::shared().displays().size() == 1; }));
        }
    } restore;
    ASSERT_TRUE(eventually([&] { return cache.displays().size() == 2; }));

    // Another program's window on the first monitor, beneath the game until the game leaves.
    const OtherProgram beneath({"50", "50", "600", "500"});
    ASSERT_TRUE(eventually([&] { return !WindowServer::windows(beneath.pid()).empty(); }));
    Process game(sandbox_, {"--at", "100,100", "--size", "400x300", "--tone", "1000"});
    std::optional<WindowCandidate> window;
    ASSERT_TRUE(eventually([&] {
        window = gameWindow(game);
        return window.has_value();
    }));
    auto session = record(game);
    ASSERT_TRUE(source_);
    ASSERT_TRUE(eventually([&] { return framedOnWindow({100, 100, 400, 300}); }));
    std::this_thread::sleep_for(1s);  // recording length on the first monitor

    game.request("move 1200 100");
    // The crop is relative to the second monitor's origin (960, 0) once the framing follows.
    ASSERT_TRUE(eventually([&] {
        return framedOnWindow({240, 100, 400, 300});
    })) << "the framing did not follow the window to the second monitor";
    std::this_thread::sleep_for(2s);  // recording length on the second monitor
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());

    EXPECT_FALSE(report.stopReason) << *report.stopReason;
    EXPECT_TRUE(stops_.empty());
    const std::optional<MovieInfo> movie = MovieReader::read(session->url());
    ASSERT_TRUE(movie) << "the recording cannot be read";
    EXPECT_EQ(movie->videoTrackCount(), 1);
    const Frames frames(session->url());
    ASSERT_GT(frames.frames.size(), 8u);
    std::size_t gameFrames = 0;
    for (std::size_t i = 0; i < frames.frames.size(); ++i) {
        EXPECT_EQ(Frames::count(frames.frames[i], {255, 0, 255}), 0)
            << "frame " << i << " shows the first monitor's other window";
        if (Frames::game(frames.frames[i])) ++gameFrames;
    }
    EXPECT_TRUE(Frames::game(frames.frames.back())) << "the game on the second monitor";
    // Three seconds at four frames a second, a few of them while the framing changed.
    EXPECT_GE(gameFrames, 8u);
}

}  // namespace
}  // namespace tolvane
