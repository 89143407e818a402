// The capture side against a real X display (run through scripts/rig.sh):
// the test game found, listed and resolved to its window, other windows
// left out, two monitors on one screen, and games that lose their window or
// exit. Outside the rig (no $DISPLAY) the cases skip with that reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Capture/ShareableContent.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"
#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"
#include "TolvaneMacCore/Game/GameCandidates.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/TestGameProcess.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// One running copy of the test game, started with options and killed at the end.
class Game : public test::RequestedTestGame {
public:
    // The base class takes the options before the executable; this order lets cases put the
    // options last.
    Game(const test::Sandbox& sandbox, const std::string& executable,
         std::vector<std::string> options)
        : RequestedTestGame(sandbox, std::move(options), executable) {}

    void stop() { RequestedTestGame::stop(SIGKILL); }

    // Its windows as the capture side lists them, once there are `count`.
    std::vector<WindowCandidate> windows(std::size_t count = 1) const {
        // On a timeout the last list seen is returned, whatever its size, so callers check the
        // size themselves before indexing.
        std::vector<WindowCandidate> found;
        eventually([&] {
            found = WindowServer::windows(pid());
            return found.size() == count;
        });
        return found;
    }

    // Bundle path and launch date together tell one run of a game from a later run of the same
    // bundle. Empty when no running application has this pid.
    std::optional<GameProcessIdentity> identity() const {
        const auto running = hostkit::runningApplication(pid());
        if (!running) return std::nullopt;
        return GameProcessIdentity{running->bundlePath, running->launchDate};
    }
};

int xrandr(const std::string& arguments) {
    // Returns the shell's status, 0 on success. Only standard output is dropped, so xrandr's error
    // messages still reach the test log.
    return std::system(("xrandr " + arguments + " >/dev/null").c_str());
}

class CaptureTargetingX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs the X display of scripts/rig.sh";
        }
        // The test game in a bundle of this case's own: ctest runs cases side by side, and a
        // game listed under the shared identifier would count as already running elsewhere.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The suffix is the case name, so cases running in parallel get different identifiers
        // while games within one case share theirs.
        gameId_ += "." + name;
        const std::filesystem::path bundle = sandbox_.path() / "Tolvane Test Game.app";
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        executable_ = (bundle / "Contents" / "MacOS" / "TolvaneTestGame").string();
        std::filesystem::copy_file(TOLVANE_TESTGAME_BIN, executable_);
        // The identifier written here is the same gameId_ that the cases pass to the resolver, so
        // the two must stay in step. CFBundleExecutable likewise has to match the file name copied
        // above.
        sandbox_.write("Tolvane Test Game.app/Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>" +
                           gameId_ +
                           "</string>"
                           "<key>CFBundleName</key><string>Tolvane Test Game</string>"
                           "<key>CFBundleExecutable</key><string>TolvaneTestGame</string>"
                           "</dict></plist>\n");
    }

    // Resolves without an earlier selection and returns the error code. An unexpected success is
    // recorded as a test failure and gives an empty result, so the caller's comparison with a code
    // fails as well. Exceptions of other types pass through to the test framework.
    std::optional<CaptureError::Code> failure(std::int32_t pid, double timeout) {
        try {
            const ResolvedTarget target =
                CaptureTargetResolver::resolve(pid, gameId_, std::nullopt, timeout);
            ADD_FAILURE() << "resolved to window " << target.framing.windowID;
        } catch (const CaptureError& error) {
            return error.code();
        }
        return std::nullopt;
    }

    test::Sandbox sandbox_;
    std::string gameId_ = "com.tolvane.varirode.macos.testgame.capture";
    std::string executable_;
};

TEST_F(CaptureTargetingX11, TheTestGameIsACandidateAndResolvesToItsWindow) {
    const Game game(sandbox_, executable_, {"--at", "200,150", "--size", "640x480"});
    // The dock and the tooltip run from the same bundle as the game, so neither identifier nor
    // name sets them apart, only their process and window type.
    const Game dock(sandbox_, executable_,
                    {"--window-type", "DOCK", "--at", "0,1040", "--size", "1920x40"});
    const Game tooltip(sandbox_, executable_,
                       {"--window-type", "TOOLTIP", "--at", "900,500", "--size", "200x80"});

    // A window of our own, mapped and on screen, is never offered.
    xcb_connection_t* own = xcb_connect(nullptr, nullptr);
    // This connection stays open for the whole case: it owns the test's window and later reads the
    // game's pixels.
    ASSERT_EQ(xcb_connection_has_error(own), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
    const xcb_window_t ownWindow = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, ownWindow, screen->root, 300, 300, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // The window carries this process's real pid, so it can be recognised as the test's own. The
    // property is one 32-bit value, and 11 is the length of the atom's name.
    const std::uint32_t ownPid = static_cast<std::uint32_t>(::getpid());
    const xcb_intern_atom_cookie_t pidAtom = xcb_intern_atom(own, 0, 11, "_NET_WM_PID");
    xcb_intern_atom_reply_t* pidReply = xcb_intern_atom_reply(own, pidAtom, nullptr);
    ASSERT_NE(pidReply, nullptr);
    xcb_change_property(own, XCB_PROP_MODE_REPLACE, ownWindow, pidReply->atom, XCB_ATOM_CARDINAL,
                        32, 1, &ownPid);
    // xcb hands over replies as malloc'ed memory that the caller frees.
    std::free(pidReply);
    xcb_map_window(own, ownWindow);
    // Requests are buffered on the client side; without a flush the server might not have the
    // window yet when the content is listed.
    xcb_flush(own);

    const std::vector<WindowCandidate> gameWindows = game.windows();
    ASSERT_EQ(gameWindows.size(), 1u);
    const WindowCandidate& main = gameWindows[0];
    EXPECT_EQ(main.layer, 0);
    EXPECT_EQ(main.frame, (ScreenRect{200, 150, 640, 480}));
    // Waiting for both windows here makes sure they exist before the one-time listing below, so
    // their absence from the offered games is a real result and not a matter of timing.
    ASSERT_EQ(dock.windows().size(), 1u);
    ASSERT_EQ(tooltip.windows().size(), 1u);

    const hostkit::ShareableContent content = hostkit::shareableContent(true);
    for (const hostkit::ShareableWindow& window : content.windows) {
        EXPECT_NE(window.windowID, ownWindow) << "our own window is listed";
        EXPECT_NE(window.processID, static_cast<std::int32_t>(ownPid));
        if (window.processID == dock.pid() || window.processID == tooltip.pid()) {
            // Layer 0 is where the game's normal window was found above; dock and tooltip windows
            // have to sit on another layer.
            EXPECT_NE(window.layer, 0) << window.title;
        }
    }
    // The picker's view: applications with a window that qualifies as a game window.
    std::vector<WindowCandidate> all;
    // The shareable windows are converted to the candidate type that the placement logic takes,
    // with the frame's numbers widened to double.
    for (const hostkit::ShareableWindow& window : content.windows) {
        all.push_back({window.windowID, window.processID,
                       ScreenRect{double(window.frame.x), double(window.frame.y),
                                  double(window.frame.width), double(window.frame.height)},
                       window.layer, window.alpha, window.isOnScreen});
    }
    const std::vector<DisplayInfo> displays = DisplayCache::shared().displays();
    std::vector<RunningAppCandidate> running;
    for (const hostkit::ShareableApplication& app : content.applications) {
        // The last field tells whether the application has at least one window that can be placed
        // on a display. It is worked out from the full window list, with the process id choosing
        // the application.
        running.push_back({app.processID, app.bundleIdentifier, app.applicationName,
                           !CaptureGeometry::placements(app.processID, all, displays).empty()});
    }
    std::set<std::int32_t> offered;
    for (const GameCandidate& candidate :
         GameCandidates::filter(running, static_cast<std::int32_t>(ownPid), {})) {
        offered.insert(candidate.processID);
        if (candidate.processID == game.pid()) {
            EXPECT_EQ(candidate.name, "Tolvane Test Game");
        }
    }
    // The game is offered while the two others are not, although all three are running copies of
    // one executable.
    EXPECT_TRUE(offered.contains(game.pid()));
    EXPECT_FALSE(offered.contains(dock.pid()));
    EXPECT_FALSE(offered.contains(tooltip.pid()));

    const ResolvedTarget target =
        CaptureTargetResolver::resolve(game.pid(), gameId_, game.identity(), 10);
    EXPECT_EQ(target.framing.windowID, main.windowID);
    EXPECT_FALSE(target.framing.isWholeDisplay);
    EXPECT_EQ(target.app.bundleIdentifier, gameId_);
    EXPECT_EQ(target.appName, "Tolvane Test Game");
    // Both sides of the encoded size must be even, whatever the size of the window or display.
    EXPECT_EQ(target.encodedSize.width % 2, 0);
    EXPECT_EQ(target.encodedSize.height % 2, 0);

    // The window shows the documented pattern: corner markers, and a bar that moves.
    const auto pixel = [&](std::int16_t x, std::int16_t y) -> std::uint32_t {
        // Reads a single pixel at a position relative to the window, with one round trip to the
        // server. A failed read gives 0xdeadbeef, which no real pixel can equal because the top
        // byte of real values is masked off.
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            own, xcb_get_image(own, XCB_IMAGE_FORMAT_Z_PIXMAP, main.windowID, x, y, 1, 1, ~0u),
            nullptr);
        if (image == nullptr) return 0xdeadbeef;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_image_data(image), 4);
        std::free(image);
        return value & 0xffffff;
    };
    // The window can be mapped before the game has drawn into it: wait for its first frame.
    const auto drawnBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends on the red corner or at the deadline. It does not fail by itself; the check
    // after it reports a game that never drew.
    while (pixel(4, 4) != 0xff0000u && std::chrono::steady_clock::now() < drawnBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pixel(4, 4), 0xff0000u);
    // The markers are sampled 4 pixels inside each corner of the 640x480 window, so 636 is 640 - 4
    // and 476 is 480 - 4.
    EXPECT_EQ(pixel(636, 4), 0x00ff00u);
    EXPECT_EQ(pixel(4, 476), 0x0000ffu);
    EXPECT_EQ(pixel(636, 476), 0xffffffu);
    const auto barAt = [&] {
        // Scans row 40 from the left in steps of two pixels and returns the first yellow position,
        // or -1 if the row has none. Each step is a separate image request, so the bar may move
        // during a scan.
        for (std::int16_t x = 0; x < 640; x += 2) {
            if (pixel(x, 40) == 0xffff00u) return static_cast<int>(x);
        }
        return -1;
    };
    const int firstBar = barAt();
    EXPECT_GE(firstBar, 0);
    EXPECT_TRUE(eventually([&] { return barAt() != firstBar; })) << "the bar moves";

    // A launch date off by a second is another instance: refused at once.
    GameProcessIdentity relaunched = *game.identity();
    relaunched.launchDate = *relaunched.launchDate - 1s;
    try {
        // Same pid and same bundle path, only the date differs, so the refusal can come from
        // nothing else.
        CaptureTargetResolver::resolve(game.pid(), gameId_, relaunched, 10);
        ADD_FAILURE() << "a stale selection was resolved";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.code(), CaptureError::Code::staleSelection);
    }
    // Closing the connection also destroys the test's window, since the server frees a client's
    // resources with it.
    xcb_disconnect(own);
}

TEST_F(CaptureTargetingX11, TwoMonitorsOnOneScreenAndAGameMovingAcrossTheSplit) {
    DisplayCache& cache = DisplayCache::shared();
    // The case starts from one display; the split below and the cleanup's wait for one display
    // both build on that.
    ASSERT_EQ(cache.displays().size(), 1u);
    // The monitor edits bump the cache's counter (the server does not announce them, the cache
    // notices them within a second), and so does an announced change of the primary output.
    std::int64_t before = cache.counter();
    // The geometry reads width/millimetres x height/millimetres + x + y. The left half takes over
    // the real output, while the right half is tied to none, so together they cover 1920x1080.
    ASSERT_EQ(xrandr("--setmonitor TOLVANE-LEFT 960/254x1080/286+0+0 screen"), 0);
    ASSERT_EQ(xrandr("--setmonitor TOLVANE-RIGHT 960/254x1080/286+960+0 none"), 0);
    struct Restore {
        // A destructor does the cleanup because a failing ASSERT returns from the case early. The
        // game is declared later and so is gone before the monitors are removed.
        ~Restore() {
            xrandr("--delmonitor TOLVANE-LEFT");
            xrandr("--delmonitor TOLVANE-RIGHT");
            // The next case must not see these monitors.
            EXPECT_TRUE(eventually([] { return DisplayCache::shared().displays().size() == 1; }));
        }
    } restore;
    ASSERT_TRUE(eventually([&] { return cache.counter() > before; }));
    // The counter is read again so that the next wait needs a change of its own and is not
    // satisfied by the monitor edits.
    before = cache.counter();
    // Setting and then clearing the primary output leads to an announced change without leaving a
    // primary output behind.
    ASSERT_EQ(xrandr("--output screen --primary"), 0);
    ASSERT_EQ(xrandr("--noprimary"), 0);
    ASSERT_TRUE(eventually([&] { return cache.counter() > before; }));
    std::vector<DisplayInfo> displays;
    // A raised counter alone does not say that both monitors have been seen, so the list is polled
    // until it holds two.
    ASSERT_TRUE(eventually([&] {
        displays = cache.displays();
        return displays.size() == 2;
    }));
    // The monitors are told apart by their left edge, as nothing here fixes their order in the
    // list. These iterators point into the local copy, which must not be reassigned afterwards.
    const auto left = std::find_if(displays.begin(), displays.end(),
                                   [](const DisplayInfo& d) { return d.frame.x == 0; });
    const auto right = std::find_if(displays.begin(), displays.end(),
                                    [](const DisplayInfo& d) { return d.frame.x == 960; });
    ASSERT_NE(left, displays.end());
    ASSERT_NE(right, displays.end());
    EXPECT_EQ(right->frame, (ScreenRect{960, 0, 960, 1080}));

    // The window spans x 1200 to 1600 and so lies entirely on the right monitor, which starts at
    // 960.
    const Game game(sandbox_, executable_, {"--at", "1200,100", "--size", "400x300"});
    ASSERT_EQ(game.windows().size(), 1u);
    const ResolvedTarget target =
        CaptureTargetResolver::resolve(game.pid(), gameId_, std::nullopt, 10);
    EXPECT_EQ(target.display.displayID, right->id);
    EXPECT_EQ(target.display.name, "TOLVANE-RIGHT");
    // The encoded size follows the monitor, 960x1080, and not the 400x300 window.
    EXPECT_EQ(target.encodedSize, (OutputSize{960, 1080}));
    EXPECT_EQ(target.framing.displayID, right->id);
    // The source rectangle is relative to its monitor: 1200 - 960 = 240, while y stays 100 because
    // both monitors start at the top.
    EXPECT_EQ(target.framing.sourceRect, (ScreenRect{240, 100, 400, 300}));

    game.request("move 100 100");
    std::vector<WindowCandidate> moved;
    // The request is carried out by another process, so the case waits until the window server
    // reports the new position.
    ASSERT_TRUE(eventually([&] {
        moved = WindowServer::windows(game.pid());
        return moved.size() == 1 && moved[0].frame.x == 100;
    }));
    // The tracker is a copy that starts from the resolved state and is then kept across both
    // updates, as it would be during a recording.
    WindowTracker tracker = target.tracker;
    const std::optional<CaptureFraming> followed =
        tracker.update(moved, cache.displays(), 0.1, false);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->displayID, left->id);
    // The left monitor starts at 0, so here the relative position equals the screen position.
    EXPECT_EQ(followed->sourceRect, (ScreenRect{100, 100, 400, 300}));
    // A fresh resolve has to agree with what the tracker followed.
    EXPECT_EQ(
        CaptureTargetResolver::resolve(game.pid(), gameId_, std::nullopt, 10).display.displayID,
        left->id);

    game.request("resize 300 200");
    ASSERT_TRUE(eventually([&] {
        moved = WindowServer::windows(game.pid());
        return moved.size() == 1 && moved[0].frame.width == 300;
    }));
    const std::optional<CaptureFraming> resized =
        tracker.update(moved, cache.displays(), 0.2, false);
    ASSERT_TRUE(resized.has_value());
    // Only the size changes; the origin stays where the move put it.
    EXPECT_EQ(resized->sourceRect, (ScreenRect{100, 100, 300, 200}));
}

TEST_F(CaptureTargetingX11, AGameWithTwoWindowsIsFramedOnTheLargerOneUntilItCloses) {
    const Game game(sandbox_, executable_, {"--at", "300,200", "--second-window"});
    // Waiting for exactly two windows avoids resolving while the second one is still missing, when
    // there would be no choice to test.
    const std::vector<WindowCandidate> windows = game.windows(2);
    ASSERT_EQ(windows.size(), 2u);
    // The two windows are recognised by their widths, 640 for the main one and 320 for the smaller
    // one, since their order in the list is not relied on.
    const auto main = std::find_if(windows.begin(), windows.end(),
                                   [](const WindowCandidate& w) { return w.frame.width == 640; });
    const auto tools = std::find_if(windows.begin(), windows.end(),
                                    [](const WindowCandidate& w) { return w.frame.width == 320; });
    ASSERT_NE(main, windows.end());
    ASSERT_NE(tools, windows.end());

    // Not const, because the update below changes the tracker held inside the target.
    ResolvedTarget target = CaptureTargetResolver::resolve(game.pid(), gameId_, std::nullopt, 10);
    EXPECT_EQ(target.framing.windowID, main->windowID);

    // This closes the main window only; the process and its smaller window remain.
    game.request("close");
    std::vector<WindowCandidate> left;
    ASSERT_TRUE(eventually([&] {
        left = WindowServer::windows(game.pid());
        return left.size() == 1;
    }));
    const std::optional<CaptureFraming> followed =
        target.tracker.update(left, DisplayCache::shared().displays(), 0.1, false);
    ASSERT_TRUE(followed.has_value());
    // The tracker moves on to the game's remaining window and does not fall back to the whole
    // display.
    EXPECT_EQ(followed->windowID, tools->windowID);
    EXPECT_FALSE(followed->isWholeDisplay);
}

TEST_F(CaptureTargetingX11, AGameThatLosesItsWindowOrExitsNeverResolvesToAnotherWindow) {
    Game game(sandbox_, executable_, {"--at", "100,100"});
    ASSERT_EQ(game.windows().size(), 1u);
    // Another program that claims to be the game in _NET_WM_PID.
    const Game liar(sandbox_, executable_,
                    {"--at", "700,100", "--claim-pid", std::to_string(game.pid())});
    // This asks by the liar's real pid. Finding the window there shows that ownership does not
    // come from the claimed property; the loop below checks the other direction, that the claimed
    // pid does not list it.
    const std::vector<WindowCandidate> liarWindows = liar.windows();
    ASSERT_EQ(liarWindows.size(), 1u) << "the server tells the real owner";
    for (const WindowCandidate& window : WindowServer::windows(game.pid())) {
        EXPECT_NE(window.windowID, liarWindows[0].windowID);
    }

    // The pid is kept in a variable so that the same number can be asked for after the process is
    // gone.
    const std::int32_t pid = game.pid();
    game.request("close");
    // The resolver is asked only once the window has left the list; otherwise it could still find
    // the old one.
    ASSERT_TRUE(eventually([&] { return WindowServer::windows(pid).empty(); }));
    // The process is alive but has no window, which gives a different error from the one for a
    // process that has exited. The liar's window is still on screen as the tempting wrong answer.
    EXPECT_EQ(failure(pid, 1.0), CaptureError::Code::noWindow) << "the liar's window is not taken";

    // Killing the process turns the same question into appNotFound, although the liar, with the
    // same bundle identifier, is still running.
    game.stop();
    EXPECT_EQ(failure(pid, 0.6), CaptureError::Code::appNotFound);
}

}  // namespace
}  // namespace tolvane
