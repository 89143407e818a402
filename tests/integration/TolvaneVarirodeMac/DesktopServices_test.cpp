// The desktop as the application's workspace reaches it, under scripts/rig.sh: the game picker
// listing only the participant's own applications; the display held
// awake through the screen saver on the session bus, or else through the X server's own screen
// saver; the machine's idle sleep held off through the login manager on the system bus and the
// power manager on the session bus, for exactly one recording, without the flow model ever
// waiting for a service; a recording's file shown selected by the file manager, or its folder
// opened where no file manager answers; links and folders handed to the desktop's opener as one
// argument each. The screen saver, the power manager and the file manager are stand-ins on the
// rig's bus, and the login manager one on a system bus of the test's own, that log what they
// were asked (tests/fakes/FakeSessionService.cpp); the opener is a stand-in "xdg-open" on PATH.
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

#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "HostKit/Session/FileManagerItems.hpp"
#include "HostKit/Workspace/OpenURL.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/TolvaneVarirodeMac/ShellFakes.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FakeSessionService.hpp"
#include "tests/support/PrivateSystemBus.hpp"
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

// The services' answers come long after the request returned; this bounds the wait for them on
// a busy machine, never the time the request itself may take.
constexpr auto serviceLimit = 60s;

class DesktopServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs the X display and session bus of scripts/rig.sh";
        test::installFakeOpener(sandbox_ / "bin", opened_);
        // The machine's own login manager is never asked: without a bus of the test's own the
        // system bus is a socket that nothing listens on.
        const std::string nowhere = "unix:path=" + (sandbox_ / "no_system_bus").string();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
    }
    test::Sandbox sandbox_;
    const fs::path opened_ = sandbox_ / "opened.log";
};

// The fake services on the rig's session bus and on a system bus of the test's own, which the
// code under test then uses.
struct IdleServices {
    IdleServices(const fs::path& log, const std::vector<std::string>& names)
        : services(log, names, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    bool ready() const { return bus.running() && services.ready(); }

    const test::PrivateSystemBus bus;
    const test::FakeSessionService services;
};

TEST_F(DesktopServices, ScreenSaverServiceIsInhibitedOnceAndReleasedWithItsCookie) {
    const test::FakeSessionService saver(sandbox_ / "bus.log", {"screensaver"});
    ASSERT_TRUE(saver.ready());
    {
        HostWorkspace workspace("Tolvane Varirode DEV");
        workspace.keepDisplayAwake(true, reason);
        workspace.keepDisplayAwake(true, reason);
        ASSERT_TRUE(workspace.awaitHold(serviceLimit));
        const auto inhibits = saver.calls("Inhibit");
        ASSERT_EQ(inhibits.size(), 1u) << "a second request while held asks nothing more";
        EXPECT_EQ(inhibits[0][1], "Tolvane Varirode DEV");
        EXPECT_EQ(inhibits[0][2], "Tolvane Varirode is recording");
        EXPECT_TRUE(saver.calls("UnInhibit").empty());

        workspace.keepDisplayAwake(false, reason);
        ASSERT_TRUE(workspace.awaitHold(serviceLimit));
        const auto releases = saver.calls("UnInhibit");
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0][1], inhibits[0][3]) << "released with the cookie it was given";
        EXPECT_EQ(releases[0][2], inhibits[0][4]) << "released by the connection that holds it";
        workspace.keepDisplayAwake(false, reason);
    }
    EXPECT_EQ(saver.calls("UnInhibit").size(), 1u);
}

// The login manager's hold for idle sleep and nothing else: what "idle", who the application,
// why the recording, mode "block".
void expectIdleBlock(const test::FakeSessionService::Call& inhibit) {
    ASSERT_EQ(inhibit.size(), 7u);
    EXPECT_EQ(inhibit[1], "idle");
    EXPECT_EQ(inhibit[2], "Tolvane Varirode DEV");
    EXPECT_EQ(inhibit[3], "Tolvane Varirode is recording");
    EXPECT_EQ(inhibit[4], "block");
}

TEST_F(DesktopServices, IdleSleepIsHeldThroughTheLoginAndPowerManagersUntilReleased) {
    const IdleServices desktop(sandbox_ / "bus.log", {"screensaver", "powermanagement", "login1"});
    ASSERT_TRUE(desktop.ready());
    const test::FakeSessionService& services = desktop.services;
    {
        HostWorkspace workspace("Tolvane Varirode DEV");
        workspace.keepDisplayAwake(true, reason);
        workspace.keepDisplayAwake(true, reason);
        ASSERT_TRUE(workspace.awaitHold(serviceLimit));
        const auto logins = services.calls("login1.Inhibit");
        ASSERT_EQ(logins.size(), 1u) << "a second request while held asks nothing more";
        expectIdleBlock(logins[0]);
        const auto powers = services.calls("PowerManagement.Inhibit");
        ASSERT_EQ(powers.size(), 1u);
        EXPECT_EQ(powers[0][1], "Tolvane Varirode DEV");
        EXPECT_EQ(powers[0][2], "Tolvane Varirode is recording");
        EXPECT_EQ(services.calls("Inhibit").size(), 1u) << "the display is held as well";
        EXPECT_TRUE(services.calls("login1.Released").empty()) << "the descriptor was let go";
        EXPECT_TRUE(services.calls("PowerManagement.UnInhibit").empty());

        workspace.keepDisplayAwake(false, reason);
        ASSERT_TRUE(services.waitForCalls("login1.Released", 1));
        ASSERT_TRUE(services.waitForCalls("PowerManagement.UnInhibit", 1));
        const auto released = services.calls("PowerManagement.UnInhibit").at(0);
        EXPECT_EQ(released[1], powers[0][3]) << "released with the cookie it was given";
        EXPECT_EQ(released[2], powers[0][4]) << "released by the connection that holds it";
        EXPECT_EQ(services.calls("login1.Released").at(0)[1], logins[0][5]);

        // The next recording takes a hold of its own; the workspace going away with it held,
        // as at a quit, releases it.
        workspace.keepDisplayAwake(true, reason);
        ASSERT_TRUE(services.waitForCalls("login1.Inhibit", 2));
        ASSERT_TRUE(services.waitForCalls("PowerManagement.Inhibit", 2));
    }
    ASSERT_TRUE(services.waitForCalls("login1.Released", 2));
    ASSERT_TRUE(services.waitForCalls("PowerManagement.UnInhibit", 2));
    EXPECT_TRUE(services.calls("PowerManagement.Dropped").empty())
        << "the cookie went with the connection, not by UnInhibit";
}

// A flow model over the built-in stand-ins of its other seams and the real workspace: the test
// sends the events of one recording, from the ready screen to the summary, itself.
struct RecordingModel {
    RecordingModel() {
        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.platform = std::make_shared<shell_test::OneSessionPlatform>(flow_test::readySession());
        s.clock = std::make_shared<shell_test::QueueClock>(queue);
        s.queue = queue;
        s.tasks = std::make_shared<shell_test::ManualTaskRunner>();
        s.permissions = std::make_shared<shell_test::ScriptedPermissions>();
        s.workspace = workspace;
        s.effects = effects;
        effects->clip = flow_test::cleanClip(5'000);
        // No countdown: the start press begins the recording.
        model = std::make_unique<FlowModel>(std::move(s), flow_test::granted(), 0);
        model->send(flow_event::CodeRedeemed{flow_test::readySession()});
        model->send(flow_event::BriefingAccepted{});
        model->send(flow_event::GameChosen{flow_test::game()});
    }
    ~RecordingModel() { model.reset(); }

    // How long `model->send(event)` took, with the main queue's posts it caused run after it.
    std::chrono::steady_clock::duration timed(const FlowEvent& event) {
        const auto from = std::chrono::steady_clock::now();
        model->send(event);
        const auto took = std::chrono::steady_clock::now() - from;
        queue->runUntilIdle();
        return took;
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<HostWorkspace> workspace =
        std::make_shared<HostWorkspace>("Tolvane Varirode DEV");
    std::shared_ptr<shell_test::FakeEffects> effects = std::make_shared<shell_test::FakeEffects>();
    std::unique_ptr<FlowModel> model;
};

// The event that begins a recording and the one that ends it return well before a service
// that never answers gives up (3 s each); on the main thread, one such call would freeze the
// window for that long.
constexpr auto atOnce = 500ms;

TEST_F(DesktopServices, OneRecordingHoldsOnceThroughItsPauseAndReleasesAtItsStop) {
    const IdleServices desktop(sandbox_ / "bus.log", {"screensaver", "powermanagement", "login1"});
    ASSERT_TRUE(desktop.ready());
    const test::FakeSessionService& services = desktop.services;
    RecordingModel r;
    EXPECT_LT(r.timed(flow_event::StartPressed{}), atOnce);
    ASSERT_EQ(r.model->flow().stage(), FlowStage::recording);
    ASSERT_TRUE(services.waitForCalls("login1.Inhibit", 1));
    ASSERT_TRUE(services.waitForCalls("PowerManagement.Inhibit", 1));
    expectIdleBlock(services.calls("login1.Inhibit").at(0));

    r.timed(flow_event::PausePressed{});
    ASSERT_TRUE(r.model->flow().pauseKind().has_value());
    r.timed(flow_event::ResumePressed{});
    r.timed(flow_event::GameFocus{true});
    ASSERT_FALSE(r.model->flow().pauseKind().has_value());
    ASSERT_TRUE(r.workspace->awaitHold(serviceLimit));
    EXPECT_EQ(services.calls("login1.Inhibit").size(), 1u) << "the pause took a hold of its own";
    EXPECT_EQ(services.calls("PowerManagement.Inhibit").size(), 1u);
    EXPECT_TRUE(services.calls("login1.Released").empty()) << "the pause let the machine sleep";
    EXPECT_TRUE(services.calls("PowerManagement.UnInhibit").empty());

    // The stop goes on while the capture finishes the file; the summary ends the recording.
    EXPECT_LT(r.timed(flow_event::StopConfirmed{}), atOnce);
    ASSERT_EQ(r.model->flow().stage(), FlowStage::summary);
    ASSERT_TRUE(services.waitForCalls("login1.Released", 1));
    ASSERT_TRUE(services.waitForCalls("PowerManagement.UnInhibit", 1));
    ASSERT_TRUE(services.waitForCalls("UnInhibit", 1));
    ASSERT_TRUE(r.workspace->awaitHold(serviceLimit));
    EXPECT_EQ(services.calls("login1.Inhibit").size(), 1u);
    EXPECT_EQ(services.calls("PowerManagement.Inhibit").size(), 1u);
}

TEST_F(DesktopServices, ServicesThatNeverAnswerNeverHoldUpTheFlow) {
    // The screen saver and the login manager take the call and never answer; the power manager
    // answers.
    const IdleServices desktop(sandbox_ / "bus.log",
                               {"screensaver:silent", "powermanagement", "login1:silent"});
    ASSERT_TRUE(desktop.ready());
    const test::FakeSessionService& services = desktop.services;
    RecordingModel r;
    EXPECT_LT(r.timed(flow_event::StartPressed{}), atOnce);
    ASSERT_EQ(r.model->flow().stage(), FlowStage::recording);
    // The whole recording is over before the services have been asked.
    EXPECT_LT(r.timed(flow_event::StopConfirmed{}), atOnce);
    ASSERT_EQ(r.model->flow().stage(), FlowStage::summary);

    // Meanwhile the hold is taken in the background as far as the services let it, and then
    // released: the stop never overtakes the start.
    ASSERT_TRUE(services.waitForCalls("PowerManagement.UnInhibit", 1));
    for (const char* method :
         {"Inhibit", "login1.Inhibit", "PowerManagement.Inhibit", "PowerManagement.UnInhibit"}) {
        EXPECT_EQ(services.calls(method).size(), 1u) << method;
    }
    EXPECT_EQ(services.calls("Inhibit").at(0)[3], "-") << "the silent screen saver gave a cookie";
    expectIdleBlock(services.calls("login1.Inhibit").at(0));
    EXPECT_EQ(services.calls("PowerManagement.UnInhibit").at(0)[1],
              services.calls("PowerManagement.Inhibit").at(0)[3]);
    ASSERT_TRUE(r.workspace->awaitHold(serviceLimit));

    // A quit while the worker still waits for a service (here 3 s for the screen saver, then
    // 3 s for the login manager) is held up no longer than the workspace's bound; the process's
    // end releases whatever is left.
    auto quitting = std::make_unique<HostWorkspace>("Tolvane Varirode DEV");
    quitting->keepDisplayAwake(true, reason);
    ASSERT_TRUE(services.waitForCalls("Inhibit", 2));
    const auto from = std::chrono::steady_clock::now();
    quitting.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - from, HostWorkspace::releaseLimit + 2s);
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
        ASSERT_TRUE(workspace.awaitHold(serviceLimit));
        EXPECT_TRUE(saverStaysOff()) << "the saver started while held";
        workspace.keepDisplayAwake(false, reason);
        EXPECT_TRUE(saverStarts()) << "the saver stayed suspended after the release";

        // The next recording holds it again; the workspace going away with it held (as the
        // process's X connection closing does) lets the saver start.
        workspace.keepDisplayAwake(true, reason);
        ASSERT_TRUE(workspace.awaitHold(serviceLimit));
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
