// The desktop as the application's workspace reaches it, under scripts/rig.sh: the game picker
// listing only the participant's own applications; the display held
// awake through the screen saver on the session bus, or else through the X server's own screen
// saver; a recording's file shown selected by the file manager, or its folder opened where no
// file manager answers; links and folders handed to the desktop's opener as one argument each.
// The screen saver and the file manager are stand-ins on the rig's bus that log what they were
// asked (tests/fakes/FakeSessionService.cpp); the opener is a stand-in "xdg-open" on PATH.
// Outside the rig (no $DISPLAY or session bus) the cases skip.

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Session/FileManagerItems.hpp"
#include "HostKit/Workspace/OpenURL.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FakeSessionService.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/TestGameProcess.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string reason(FlowModel::recordingActivityReason);

using test::eventually;

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class DesktopServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs the X display and session bus of scripts/rig.sh";
        test::installFakeOpener(sandbox_ / "bin", opened_);
    }
    test::Sandbox sandbox_;
    const fs::path opened_ = sandbox_ / "opened.log";
};

TEST_F(DesktopServices, ScreenSaverServiceIsInhibitedOnceAndReleasedWithItsCookie) {
    const test::FakeSessionService saver(sandbox_ / "bus.log", {"screensaver"});
    ASSERT_TRUE(saver.ready());
    {
        HostWorkspace workspace("Tolvane Varirode DEV");
        workspace.keepDisplayAwake(true, reason);
        workspace.keepDisplayAwake(true, reason);
        const auto inhibits = saver.calls("Inhibit");
        ASSERT_EQ(inhibits.size(), 1u) << "a second request while held asks nothing more";
        EXPECT_EQ(inhibits[0][1], "Tolvane Varirode DEV");
        EXPECT_EQ(inhibits[0][2], "Tolvane Varirode is recording");
        EXPECT_TRUE(saver.calls("UnInhibit").empty());

        workspace.keepDisplayAwake(false, reason);
        const auto releases = saver.calls("UnInhibit");
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0][1], inhibits[0][3]) << "released with the cookie it was given";
        EXPECT_EQ(releases[0][2], inhibits[0][4]) << "released by the connection that holds it";
        workspace.keepDisplayAwake(false, reason);
    }
    EXPECT_EQ(saver.calls("UnInhibit").size(), 1u);
}

// The X server's screen saver as another client sees it.
class XScreenSaver {
public:
    XScreenSaver() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_) != 0) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        saved_ = xcb_get_screen_saver_reply(c_, xcb_get_screen_saver(c_), nullptr);
        std::free(xcb_screensaver_query_version_reply(c_, xcb_screensaver_query_version(c_, 1, 1),
                                                      nullptr));
    }
    ~XScreenSaver() {
        if (saved_ != nullptr) {
            xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_RESET);
            xcb_set_screen_saver(c_, saved_->timeout, saved_->interval, saved_->prefer_blanking,
                                 saved_->allow_exposures);
            std::free(saved_);
        }
        sync();
        xcb_disconnect(c_);
    }
    bool usable() const { return saved_ != nullptr; }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // The saver off, then blanking after `seconds` without input.
    void arm(std::uint16_t seconds) {
        xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_RESET);
        xcb_set_screen_saver(c_, static_cast<std::int16_t>(seconds), 0, XCB_BLANKING_DEFAULT,
                             XCB_EXPOSURES_DEFAULT);
        sync();
    }
    struct Info {
        std::uint8_t state = XCB_SCREENSAVER_STATE_DISABLED;
        std::uint32_t idleMs = 0;  // the server's time since the last input
    };
    Info info() {
        Info info;
        auto* reply =
            xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr);
        if (reply != nullptr) info = {reply->state, reply->ms_since_user_input};
        std::free(reply);
        return info;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_get_screen_saver_reply_t* saved_ = nullptr;
};

TEST_F(DesktopServices, WithoutTheServiceTheXScreenSaverIsSuspendedWhileHeld) {
    XScreenSaver x;
    ASSERT_TRUE(x.usable());
    constexpr std::uint16_t timeoutSeconds = 1;
    // Arms the saver and waits, on the server's own clock, well past the moment it would start.
    const auto saverStaysOff = [&x] {
        x.arm(timeoutSeconds);
        const std::uint32_t from = std::max<std::uint32_t>(x.info().idleMs, timeoutSeconds * 1000);
        if (!eventually([&] { return x.info().idleMs >= from + 2'500; })) return false;
        return x.info().state == XCB_SCREENSAVER_STATE_OFF;
    };
    const auto saverStarts = [&x] {
        return eventually([&] { return x.info().state == XCB_SCREENSAVER_STATE_ON; });
    };
    {
        HostWorkspace workspace;
        workspace.keepDisplayAwake(true, reason);
        EXPECT_TRUE(saverStaysOff()) << "the saver started while held";
        workspace.keepDisplayAwake(false, reason);
        EXPECT_TRUE(saverStarts()) << "the saver stayed suspended after the release";

        // The next recording holds it again; the workspace going away with it held (as the
        // process's X connection closing does) lets the saver start.
        workspace.keepDisplayAwake(true, reason);
        EXPECT_TRUE(saverStaysOff()) << "the saver started while held again";
    }
    EXPECT_TRUE(saverStarts()) << "the suspension outlived the workspace";
    EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(DesktopServices, TheFileManagerSelectsTheFileOrTheOpenerShowsItsFolder) {
    const fs::path folder = sandbox_ / "Sessions/clip #1";
    fs::create_directories(folder);
    const fs::path file = folder / "recording.mp4";
    std::ofstream(file) << "x";
    HostWorkspace workspace;
    {
        const test::FakeSessionService manager(sandbox_ / "bus.log", {"filemanager"});
        ASSERT_TRUE(manager.ready());
        workspace.reveal(file);
        ASSERT_TRUE(manager.waitForCalls("ShowItems", 1));
        const auto shown = manager.calls("ShowItems").at(0);
        ASSERT_EQ(shown.size(), 3u) << "one URI and the startup identifier";
        EXPECT_EQ(shown[2], "startup=");
        EXPECT_EQ(shown[1], hostkit::FileManagerItems::fileURI(file));
        EXPECT_EQ(shown[1].find(' '), std::string::npos);
        EXPECT_NE(shown[1].find("/Sessions/clip%20%231/recording.mp4"), std::string::npos);
    }
    // No file manager on the bus: the opener gets the folder, as one argument.
    workspace.reveal(file);
    ASSERT_TRUE(eventually([&] { return lines(opened_).size() == 1; }));
    EXPECT_EQ(lines(opened_), std::vector<std::string>{"[" + folder.string() + "]"});
}

TEST_F(DesktopServices, LinksAndFoldersReachTheOpenerAsOneArgumentEach) {
    const std::string link = "https://127.0.0.1:8090/consent?a=1&b=$(touch x);echo 'y'";
    ASSERT_TRUE(openURL(link));
    ASSERT_TRUE(eventually([&] { return lines(opened_).size() == 1; }));
    HostWorkspace workspace;
    workspace.openFolder(sandbox_ / "Games folder");
    ASSERT_TRUE(eventually([&] { return lines(opened_).size() == 2; }));
    EXPECT_EQ(lines(opened_),
              (std::vector<std::string>{"[" + link + "]",
                                        "[" + (sandbox_ / "Games folder").string() + "]"}));
    EXPECT_FALSE(fs::exists(fs::current_path() / "x")) << "the link ran through a shell";
    // A link that would read as an option of the opener is never handed over.
    EXPECT_FALSE(openURL("--help"));
}

// A copy of the test game that another user ("nobody") runs on the same display shows a window,
// but it is not one of the participant's applications: the picker offers only their own copy.
TEST_F(DesktopServices, ThePickerListsOnlyTheParticipantsOwnApplications) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv (util-linux)";
    // The other user must reach the game's executable through folders that let others pass.
    const fs::path game = TOLVANE_TESTGAME_BIN;
    for (fs::path at = game; at != at.root_path(); at = at.parent_path()) {
        if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << "another user cannot run " << game << " (" << at << ")";
    }
    test::TestGameProcess own({"--at", "100,100", "--size", "320x240", "--tone", "0"});
    test::TestGameProcess other(
        {"--reuid=65534", "--regid=65534", "--clear-groups", TOLVANE_TESTGAME_BIN, "--at",
         "500,100", "--size", "320x240", "--tone", "0"},
        SIGKILL, "/usr/bin/setpriv");
    ASSERT_TRUE(eventually([&] {
        return !WindowServer::windows(own.pid()).empty() &&
               !WindowServer::windows(other.pid()).empty();
    })) << "both copies show a window";
    ASSERT_EQ(hostkit::processOwner(other.pid()), std::optional<std::uint32_t>(65534));
    bool ownListed = false;
    ASSERT_TRUE(eventually([&] {
        for (const GameCandidate& candidate : GameLister::running()) {
            EXPECT_NE(candidate.processID, other.pid()) << "another user's copy is offered";
            if (candidate.processID == own.pid()) ownListed = true;
        }
        return ownListed;
    }));
}

TEST(FileURI, KeepsUnreservedCharactersAndEscapesTheRest) {
    EXPECT_EQ(hostkit::FileManagerItems::fileURI("/home/a b/Ünï/x_y-z.~1#?%"),
              "file:///home/a%20b/%C3%9Cn%C3%AF/x_y-z.~1%23%3F%25");
}

}  // namespace
}  // namespace tolvane
