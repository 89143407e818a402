// The DEV executable's "--flow-selftest" run for real: its window on the X display, the test
// game beside its bundle, a real recording through the capture effects to the summary, the
// report file and the exit status; and the hold on the display and the machine's idle sleep
// while it records, as stand-ins of the screen saver and the power manager on the rig's session
// bus and of the login manager on a system bus of the test's own see it, released at a quit by
// SIGTERM and by the end of a recorder killed with SIGKILL. Needs the rig's display, window
// manager, sound server and session bus; without a display the run must fail on its own,
// quickly, with its reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestReport.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SystemAudio.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FakeSessionService.hpp"
#include "tests/support/PrivateSystemBus.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SpawnVectors.hpp"

#if !defined(TOLVANE_DEV_APP_BIN)
#error "tests/CMakeLists.txt supplies the DEV executable"
#endif

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `command` with the environment as it is and returns its exit status.
int system(const std::vector<std::string>& command) {
    std::vector<std::string> text = command;
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The default sink's mute switch set for one test and put back after it. The runner refuses
// an audible output; the rig's null sink makes no sound either way.
class SinkMute final {
public:
    explicit SinkMute(bool muted) : before_(SystemAudio::outputState().muted.value_or(false)) {
        set(muted);
    }
    ~SinkMute() { set(before_); }
    SinkMute(const SinkMute&) = delete;
    SinkMute& operator=(const SinkMute&) = delete;

private:
    static void set(bool muted) {
        system({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
    }
    bool before_;
};

struct Outcome {
    int status = -1;  // -1: killed at the limit
    std::optional<FlowSelfTestReport> report;
};

// Starts the DEV executable's flow self-test in `sandbox` with `env` over the environment;
// `whileRunning` may watch it (and signal it); it is killed after `limit` at the latest.
Outcome runSelfTest(const test::Sandbox& sandbox, const std::string& scenario,
                    const std::map<std::string, std::string>& env,
                    const std::function<void(pid_t)>& whileRunning = {},
                    std::chrono::seconds limit = 150s, std::string report = {}) {
    if (report.empty()) report = (sandbox / "report.json").string();
    std::map<std::string, std::string> all = {
        {"XDG_DATA_HOME", (sandbox / "data").string()},
        {"XDG_CONFIG_HOME", (sandbox / "config").string()},
        // A real window, so the recorder can take the focus from the game.
        {"QT_QPA_PLATFORM", "xcb"},
    };
    for (const auto& [name, value] : env) all[name] = value;
    const test::SpawnVectors vectors(TOLVANE_DEV_APP_BIN,
                                     {"--flow-selftest", "--scenario", scenario, "--output-dir",
                                      (sandbox / "out").string(), "--report", report},
                                     all);

    Outcome outcome;
    pid_t pid = -1;
    if (posix_spawn(&pid, TOLVANE_DEV_APP_BIN, nullptr, nullptr, vectors.argv(), vectors.envp()) !=
        0) {
        return outcome;
    }
    if (whileRunning) whileRunning(pid);
    const std::optional<int> status = test::waitOrKill(pid, limit);
    if (!status) return outcome;
    outcome.status = test::exitCode(status);
    // The run asks its game to quit and does not wait; the next test that launches a test game
    // finds it gone.
    const fs::path game =
        fs::path(TOLVANE_DEV_APP_BIN).parent_path().parent_path().parent_path().parent_path() /
        "Tolvane Test Game.app";
    const auto gameDeadline = std::chrono::steady_clock::now() + 15s;
    const auto gameRuns = [&] {
        for (const auto& app : hostkit::runningApplications()) {
            if (fs::path(app.bundlePath) == game) return true;
        }
        return false;
    };
    // A recorder killed by a signal leaves its game running: the test ends it.
    if (WIFSIGNALED(*status)) {
        for (const auto& app : hostkit::runningApplications()) {
            if (fs::path(app.bundlePath) == game) kill(app.pid, SIGTERM);
        }
    }
    while (gameRuns() && std::chrono::steady_clock::now() < gameDeadline) usleep(50'000);
    EXPECT_FALSE(gameRuns()) << "the test game outlived the run";
    std::error_code missing;
    if (fs::exists(report, missing)) {
        outcome.report = FlowSelfTestReport::decode(JSONValue::parse(test::Sandbox::read(report)));
    }
    return outcome;
}

bool haveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// What every scenario that reaches its summary must show.
void expectRecorded(const FlowSelfTestReport& r, const std::string& stopReason,
                    const std::string& manifestStatus) {
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(r.stopReason, stopReason);
    EXPECT_TRUE(r.pickerContainsGame);
    EXPECT_TRUE(r.pickerPreselectedGame);
    EXPECT_GT(r.fileBytes, 0);
    std::error_code ignored;
    EXPECT_TRUE(fs::is_regular_file(r.filePath, ignored)) << r.filePath;
    EXPECT_EQ(r.manifestStatus, manifestStatus);
    EXPECT_EQ(r.manifestEndReason, stopReason);
    // The game's window, its sound and the microphone.
    ASSERT_EQ(r.tracks.size(), 3u);
    EXPECT_EQ(r.tracks[0].kind, "video");
    EXPECT_GT(r.tracks[0].durationSeconds, 0);
}

class FlowSelfTestRun : public testing::Test {
protected:
    void SetUp() override {
        if (!haveDisplay()) GTEST_SKIP() << "needs the rig's X display (bash scripts/rig.sh)";
    }
    test::Sandbox sandbox;
};

TEST_F(FlowSelfTestRun, BasicPausesResumesAndFinishesAfterTheRequiredTime) {
    SinkMute mute(true);
    const Outcome o = runSelfTest(sandbox, "basic", {});
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    expectRecorded(*o.report, "grace_expired", "completed");
    EXPECT_GE(o.report->summaryDurationSeconds, 20.0);
    // The scenario pauses for 4 s; on a busy machine the recorded pause came out a few hundred
    // milliseconds shorter (3.81 s seen), so this checks that the pause was counted.
    EXPECT_GE(o.report->summaryPausedSeconds, 3.0);
}

TEST_F(FlowSelfTestRun, MaxlengthStopsAtRequiredTimeAndBonus) {
    SinkMute mute(true);
    const Outcome o = runSelfTest(sandbox, "maxlength", {});
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    expectRecorded(*o.report, "grace_expired", "completed");
    EXPECT_NEAR(o.report->summaryDurationSeconds, 12.0, 0.5);
}

TEST_F(FlowSelfTestRun, PausebudgetEndsOnThePauseLimit) {
    SinkMute mute(true);
    const Outcome o = runSelfTest(sandbox, "pausebudget", {});
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    expectRecorded(*o.report, "pause_timeout", "completed");
    EXPECT_NEAR(o.report->summaryDurationSeconds, 4.0, 0.5);
}

TEST_F(FlowSelfTestRun, FocusLossPausesAndTheGamesReturnResumes) {
    SinkMute mute(true);
    const Outcome o = runSelfTest(sandbox, "focus", {});
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    expectRecorded(*o.report, "grace_expired", "completed");
    EXPECT_GE(o.report->summaryPausedSeconds, 3.0) << "the break's 3 s were not recorded";
}

// Waits until the run in `sandbox` records: the writer puts the movie's header down at its
// start, and the file grows past it only with the first fragment of frames, which come after
// the flow's first frame.
void waitForFrames(const test::Sandbox& sandbox) {
    const fs::path sessions = sandbox / "out" / "sessions";
    std::uintmax_t header = 0;
    const bool grew = test::eventually(
        [&] {
            std::error_code ignored;
            std::uintmax_t size = 0;
            for (const auto& entry : fs::directory_iterator(sessions, ignored)) {
                const fs::path movie = entry.path() / "recording.mp4";
                if (fs::exists(movie, ignored)) size = fs::file_size(movie, ignored);
            }
            if (size == static_cast<std::uintmax_t>(-1)) size = 0;
            if (header == 0) header = size;
            return header > 0 && size > header;
        },
        60s, 50ms);
    EXPECT_TRUE(grew) << "the recording never got its first frames";
}

// No login manager (the system bus is a socket nothing listens on) and no power manager on the
// session bus: the recording goes on all the same.
TEST_F(FlowSelfTestRun, HoldEndsWithTheApplicationsQuit) {
    SinkMute mute(true);
    const std::string noBus = "unix:path=" + (sandbox / "no_system_bus").string();
    const Outcome o =
        runSelfTest(sandbox, "hold", {{"DBUS_SYSTEM_BUS_ADDRESS", noBus}}, [&](pid_t pid) {
            waitForFrames(sandbox);
            kill(pid, SIGTERM);
        });
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    expectRecorded(*o.report, "process_interrupted", "interrupted");
}

// The desktop's services as the recorder finds them: the screen saver and the power manager on
// the rig's session bus, the login manager on a system bus of the test's own.
class HeldRecording : public FlowSelfTestRun {
protected:
    void SetUp() override {
        FlowSelfTestRun::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
        services.emplace(
            sandbox / "bus.log",
            std::vector<std::string>{"screensaver", "powermanagement", "login1"},
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
        ASSERT_TRUE(services->ready());
    }

    // Runs the "hold" scenario and ends it with `signal` once it records and holds the machine.
    Outcome holdUntil(int signal) {
        return runSelfTest(sandbox, "hold", {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                           [&](pid_t pid) {
                               waitForFrames(sandbox);
                               EXPECT_TRUE(services->waitForCalls("login1.Inhibit", 1));
                               EXPECT_TRUE(services->waitForCalls("PowerManagement.Inhibit", 1));
                               EXPECT_TRUE(services->calls("login1.Released").empty());
                               kill(pid, signal);
                           });
    }

    // Once the recorder is gone: the one hold it took was released, by UnInhibit where
    // `explicitly`, else by its connection to the bus closing.
    void expectReleased(bool explicitly) {
        const auto logins = services->calls("login1.Inhibit");
        ASSERT_EQ(logins.size(), 1u);
        ASSERT_EQ(logins[0].size(), 7u);
        EXPECT_EQ(logins[0][1], "idle");
        EXPECT_EQ(logins[0][2], "Tolvane Varirode DEV");
        EXPECT_EQ(logins[0][3], "Tolvane Varirode is recording");
        EXPECT_EQ(logins[0][4], "block");
        EXPECT_TRUE(services->waitForCalls("login1.Released", 1)) << "the descriptor outlived it";
        EXPECT_EQ(services->calls("PowerManagement.Inhibit").size(), 1u);
        // The cookie goes one way or the other, and then for good.
        EXPECT_TRUE(test::eventually([&] {
            return !services->calls("PowerManagement.UnInhibit").empty() ||
                   !services->calls("PowerManagement.Dropped").empty();
        }));
        EXPECT_EQ(services->calls("PowerManagement.UnInhibit").size(), explicitly ? 1u : 0u);
        EXPECT_EQ(services->calls("PowerManagement.Dropped").empty(), explicitly);
    }

    test::PrivateSystemBus bus;
    std::optional<test::FakeSessionService> services;
};

TEST_F(HeldRecording, TheQuitOnSIGTERMReleasesTheMachine) {
    SinkMute mute(true);
    const Outcome o = holdUntil(SIGTERM);
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    expectRecorded(*o.report, "process_interrupted", "interrupted");
    expectReleased(true);
}

TEST_F(HeldRecording, ARecorderKilledWithSIGKILLLeavesNothingHeld) {
    SinkMute mute(true);
    const Outcome o = holdUntil(SIGKILL);
    EXPECT_EQ(o.status, -1);
    expectReleased(false);
}

TEST_F(FlowSelfTestRun, WindowFollowsEveryMoveAndIsMeasuredOnItsDisplay) {
    SinkMute mute(true);
    const Outcome o = runSelfTest(sandbox, "window", {});
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.status, 0);
    const FlowSelfTestReport& r = *o.report;
    expectRecorded(r, "grace_expired", "completed");
    EXPECT_EQ(r.windowChangesSeen, 7);
    EXPECT_EQ(r.seenWindowFrames.size(), 8u);
    // The rig's one 1920 x 1080 screen, measured in pixels.
    EXPECT_EQ(r.displayFramePoints, (std::vector<double>{0, 0, 1920, 1080}));
    EXPECT_EQ(r.displayPixelWidth, 1920);
    EXPECT_EQ(r.expectedVideoWidth, 1920);
    EXPECT_EQ(r.expectedVideoHeight, 1080);
    EXPECT_EQ(r.cursorPoint, (std::vector<double>{960, 1050}));
    EXPECT_GT(r.windowPixelWidth, 0);
}

// The refusals end the run at once, with the reason in the report and exit status 1; a report
// that cannot be written fails the run.
TEST_F(FlowSelfTestRun, RefusalsAndAnUnwrittenReportFail) {
    {
        SinkMute audible(false);
        const Outcome o = runSelfTest(sandbox, "basic", {}, {}, 60s);
        ASSERT_TRUE(o.report.has_value());
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.report->errors,
                  (std::vector<std::string>{
                      "refusing to run: mute the output or set its volume to 0 first (the "
                      "self-test never changes the volume)"}));
        EXPECT_EQ(o.report->pickerCount, 0) << "nothing was launched";
    }
    {
        // A run that passes but whose report cannot be written fails all the same.
        SinkMute mute(true);
        const std::string unwritable = (sandbox / "missing" / "report.json").string();
        const Outcome o = runSelfTest(sandbox, "pausebudget", {}, {}, 90s, unwritable);
        EXPECT_EQ(o.status, 1);
        EXPECT_FALSE(o.report.has_value());
    }
    {
        // No display: screen recording is not granted and the flow waits on its permissions.
        SinkMute mute(true);
        const Outcome o = runSelfTest(sandbox, "basic",
                                      {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}}, {}, 60s);
        ASSERT_TRUE(o.report.has_value());
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(
            o.report->errors,
            std::vector<std::string>{"the flow did not start on the access code (permissions?)"});
        EXPECT_EQ(o.report->stages, std::vector<std::string>{"permissions"});
    }
}

}  // namespace
}  // namespace tolvane
