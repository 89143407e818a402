#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowReport.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SpawnVectors.hpp"

// The DEV executable's platform flow rehearsal through its real window, against the local
// platform serving the test game, one whole visit per scenario code; a platform that dies in the
// middle of one; a bundle built as another version, which tells the platform that version and
// not the one compiled into the executable; and a recorder killed while it records, then started
// again. Needs an X display and a sound server with a muted default output (the rehearsal never
// changes the volume): run under scripts/rig.sh.

#if !defined(TOLVANE_DEV_APP_BIN) || !defined(TOLVANE_TESTGAME_ZIP) || \
    !defined(TOLVANE_NEXT_DEV_APP_BIN) || !defined(TOLVANE_NEXT_VERSION)
#error "the tests' CMake file supplies the executable and the test game archive"
#endif

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* testGameBundleId = "com.tolvane.varirode.macos.testgame";

struct Exit {
    int status = -1;  // -1 when killed at the limit or ended by a signal
    std::string errors;
};

// Runs the DEV executable with `arguments`, `code` and a line feed on its standard input and
// `env` over this environment; calls `whileRunning` with its pid every 100 ms until it ends;
// kills it after `limit`.
Exit runApp(const std::vector<std::string>& arguments, const std::string& code,
            const std::map<std::string, std::string>& env, const fs::path& errorsFile,
            std::chrono::seconds limit, const std::function<void(pid_t)>& whileRunning = {},
            const char* executable = TOLVANE_DEV_APP_BIN) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const test::SpawnVectors vectors(executable, arguments, env);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, executable, &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (spawned != 0) {
        close(in[1]);
        return {};
    }
    const std::string line = code + "\n";
    (void)!write(in[1], line.data(), line.size());
    close(in[1]);

    Exit result;
    const std::optional<int> status = test::waitOrKill(pid, limit, [&] {
        if (whileRunning) whileRunning(pid);
    });
    if (status) result.status = test::exitCode(status);
    result.errors = test::Sandbox::read(errorsFile);
    return result;
}

// A copy of the test game from under `root` runs (other tests' copies live elsewhere).
bool testGameRunning(const fs::path& root) {
    for (const auto& app : hostkit::runningApplications()) {
        if (app.bundleIdentifier == testGameBundleId &&
            app.bundlePath.rfind(root.string() + "/", 0) == 0)
            return true;
    }
    return false;
}

// How many processes run an executable from under `root`: the game copies' processes, also
// once their copy has been removed.
int gameProcesses(const fs::path& root) {
    int count = 0;
    for (const std::int32_t pid : hostkit::processIds()) {
        const auto executable = hostkit::processExecutable(pid);
        if (executable && executable->rfind(root.string() + "/", 0) == 0) ++count;
    }
    return count;
}

// Whether a window of the process that stands over another one of its windows (a question the
// window asks, such as an alert) shows on the display.
bool showsAnAlert(pid_t pid) {
    const std::string command = "for w in $(xdotool search --onlyvisible --pid " +
                                std::to_string(pid) +
                                " 2>/dev/null); do xprop -id \"$w\" WM_TRANSIENT_FOR 2>/dev/null"
                                " | grep -q 'window id' && exit 0; done; exit 1";
    return std::system(command.c_str()) == 0;
}

// The game copies in the recorder's Games folder.
std::vector<fs::path> gameCopies(const fs::path& games) {
    std::vector<fs::path> copies;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(games, error)) {
        if (entry.is_directory() && entry.path().filename().string().front() != '.')
            copies.push_back(entry.path());
    }
    return copies;
}

class PlatformFlowRehearsal : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display (scripts/rig.sh)";
        // The rehearsal refuses a sound output that is not silent; it never mutes it itself.
        ASSERT_EQ(std::system("pactl set-sink-mute @DEFAULT_SINK@ 1 >/dev/null 2>&1"), 0)
            << "needs a sound server with a default output (scripts/rig.sh)";
        fs::create_directories(sandbox_ / "data");
    }

    // A run that had to be killed leaves its game behind: it is ended here, so no later test
    // finds it running.
    void TearDown() override {
        for (const auto& app : hostkit::runningApplications()) {
            if (app.bundlePath.rfind(gamesRoot().string() + "/", 0) == 0) kill(app.pid, SIGTERM);
        }
    }

    // Publishes the test game and loads the three codes on the running platform.
    void loadScenario() {
        const HttpResponse response = platform_.loadSelfTestScenario(TOLVANE_TESTGAME_ZIP);
        ASSERT_EQ(response.status, 200) << response.body;
    }

    std::vector<std::string> arguments(const std::string& scenario) const {
        const std::string port = std::to_string(platform_.port());
        return {"--flow-selftest-platform",
                "--local-platform=" + port,
                "--storage-port=" + port,
                "--dev-test-mode",
                "--code-stdin",
                "--scenario",
                scenario,
                "--language",
                "pt",
                "--output-dir",
                (sandbox_ / scenario / "shots").string(),
                "--report",
                (sandbox_ / (scenario + ".json")).string(),
                "--ffprobe",
                "/usr/bin/ffprobe"};
    }

    std::map<std::string, std::string> environment() const {
        // The real window on the rig's display; the game store in this test's sandbox. The
        // guide's video player leaves an allocation behind in a media plugin that is unloaded
        // before the process ends, where no suppression can name it: leaks are left to the
        // in-process tests of our own code, the exit status here is the verdict's.
        return {{"QT_QPA_PLATFORM", "xcb"},
                {"LANGUAGE", "pt"},
                {"ASAN_OPTIONS", "detect_leaks=0"},
                {"XDG_DATA_HOME", (sandbox_ / "data").string()}};
    }

    PlatformFlowReport report(const std::string& scenario) const {
        const auto decoded = PlatformFlowReport::decode(
            JSONValue::parse(test::Sandbox::read(sandbox_ / (scenario + ".json"))));
        return decoded.value_or(PlatformFlowReport());
    }

    // Where the recorder keeps its game copies in this test (links resolved, as the running
    // applications name their bundles).
    fs::path gamesRoot() const { return fs::weakly_canonical(sandbox_ / "data"); }

    // The DEV recorder's own folders below the test's data folder.
    fs::path applicationFolder() const { return gamesRoot() / "Tolvane" / "VarirodeDev"; }
    fs::path sessionsRoot() const {
        return RecordingStore::defaultRoot(std::string(BuildMetadata::devBundleId), gamesRoot());
    }

    test::Sandbox sandbox_;
    test::LocalPlatformProcess platform_;
};

TEST_F(PlatformFlowRehearsal, EveryScenarioCodeIsAWholeVisitThatPasses) {
    struct Row {
        std::string scenario;
        std::string code;
        double seconds;  // the recording the test mode asks for
        std::vector<std::string> feedback;
        bool realGuide;  // the onboarding's guide video plays in the window to its end
    };
    const std::vector<Row> rows = {
        {"onboarding", "0NB0RD", 30, {}, true},
        {"session", "SESS10", 60, {"notes"}, false},
        {"questionnaire", "QSTN42", 60, {"notes", "questionnaire"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        loadScenario();
        auto args = arguments(row.scenario);
        if (row.realGuide) args.push_back("--real-guide");
        const Exit exit =
            runApp(args, row.code, environment(), sandbox_ / (row.scenario + ".err"), 600s);
        const PlatformFlowReport r = report(row.scenario);
        EXPECT_EQ(r.problems, std::vector<std::string>{}) << exit.errors.substr(0, 4000);
        EXPECT_TRUE(r.passed);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(r.scenario, row.scenario);
        EXPECT_EQ(r.guidePlaybackSeconds.has_value(), row.realGuide);
        EXPECT_EQ(r.guideFrontierSeconds.has_value(), row.realGuide);
        ASSERT_EQ(r.tracks.size(), 3u);
        for (const auto& track : r.tracks) {
            EXPECT_GE(track.durationSeconds, row.seconds - 1.5) << track.kind;
            EXPECT_LE(track.durationSeconds, row.seconds + 4) << track.kind;
        }
        std::vector<std::string> feedback;
        std::size_t pictures = 0;
        for (const auto& stage : r.stages) {
            if (stage.name == "notes" || stage.name == "questionnaire")
                feedback.push_back(stage.name);
            for (const auto& name : stage.screenshots) {
                ++pictures;
                EXPECT_GT(fs::file_size(sandbox_ / row.scenario / "shots" / name), 1000u) << name;
            }
        }
        EXPECT_EQ(feedback, row.feedback);
        EXPECT_GE(pictures, 10u);
        // The code never stands in the written report.
        EXPECT_EQ(test::Sandbox::read(sandbox_ / (row.scenario + ".json")).find(row.code),
                  std::string::npos);
        EXPECT_FALSE(testGameRunning(gamesRoot())) << "the run leaves no game running";
    }
}

TEST_F(PlatformFlowRehearsal, APlatformThatDiesMidRecordingEndsTheRunWithoutAGameLeft) {
    loadScenario();
    bool stopped = false;
    const Exit exit = runApp(arguments("session"), "SESS10", environment(),
                             sandbox_ / "session.err", 600s, [&](pid_t) {
                                 // Once the game runs the visit is under way: the platform goes.
                                 if (!stopped && testGameRunning(gamesRoot())) {
                                     stopped = true;
                                     platform_.stop();
                                 }
                             });
    ASSERT_TRUE(stopped) << "the game never started";
    EXPECT_NE(exit.status, 0);
    EXPECT_NE(exit.status, -1) << "the run ended by itself";
    const PlatformFlowReport r = report("session");
    EXPECT_FALSE(r.passed);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.finalStage, "");
    // Give the quit's release a moment to end the game it launched.
    for (int i = 0; i < 100 && testGameRunning(gamesRoot()); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(testGameRunning(gamesRoot())) << "the run leaves no game running";
}

// The update tests' next DEV bundle differs from the usual one only in the version its
// Info.plist states: the redeem's client information and the upload's metadata carry it.
TEST_F(PlatformFlowRehearsal, ABundleOfAnotherVersionTellsThePlatformThatVersion) {
    const std::string version = TOLVANE_NEXT_VERSION;
    loadScenario();
    const Exit exit = runApp(arguments("onboarding"), "0NB0RD", environment(),
                             sandbox_ / "onboarding.err", 600s, {}, TOLVANE_NEXT_DEV_APP_BIN);
    const PlatformFlowReport r = report("onboarding");
    std::string problems;
    for (const auto& line : r.problems) problems += line + "\n";
    for (const auto& line : r.errors) problems += line + "\n";
    ASSERT_EQ(exit.status, 0) << problems << exit.errors.substr(0, 4000);
    std::size_t redeems = 0;
    std::size_t uploads = 0;
    for (const auto& request : platform_.requests()) {
        if (request.path.rfind("/_control", 0) == 0 || request.path.rfind("/storage/", 0) == 0)
            continue;
        const bool redeem = request.path.size() >= 7 &&
                            request.path.compare(request.path.size() - 7, 7, "/redeem") == 0;
        if (redeem) ++redeems;
        if (const auto sent = request.header("X-App-Version")) {
            EXPECT_EQ(*sent, version) << request.path;
        } else {
            EXPECT_FALSE(redeem) << "the redeem names no version";
        }
        if (request.path.find("upload-create") == std::string::npos) continue;
        ++uploads;
        const std::optional<JSONValue> metadata = JSONValue::parse(request.body)["metadata"];
        ASSERT_TRUE(metadata) << request.body;
        EXPECT_EQ(JSONValue::optString((*metadata)["appVersion"]), version) << request.body;
    }
    EXPECT_EQ(redeems, 1u);
    EXPECT_GE(uploads, 1u);
}

// A participant's recorder killed (SIGKILL) while it records the game it installed, then
// started again on the same data folder: the recording stays on disk, still marked
// "recording" and never finalised, so it is not sent; once its last update is a day old the
// window offers it for discard; the new start's sweep removes the dead process's game copy;
// and the new start launches no second copy of the game.
TEST_F(PlatformFlowRehearsal, ARecorderKilledMidRecordingLeavesItsRecordingForTheNextStart) {
    loadScenario();
    const fs::path games = applicationFolder() / "Games";
    std::optional<fs::path> recording;
    std::vector<fs::path> copies;
    const Exit killed = runApp(
        arguments("session"), "SESS10", environment(), sandbox_ / "killed.err", 600s,
        [&](pid_t pid) {
            // Killed once the game runs and its recording holds a closed fragment.
            if (recording || !testGameRunning(gamesRoot())) return;
            const auto unfinished = RecordingStore(sessionsRoot()).unfinishedClips();
            if (unfinished.size() != 1) return;
            const auto movie =
                MovieReader::read(unfinished[0] / std::string(RecordingStore::recordingName));
            if (!movie || movie->movieFragments < 1) return;
            copies = gameCopies(games);
            recording = unfinished[0];
            ::kill(pid, SIGKILL);
        });
    // (The launcher starts no second copy of the game for this user: a copy run by anything
    // else on the machine stops the visit before it records, as its report says.)
    ASSERT_TRUE(recording) << "the recording never started: "
                           << ::testing::PrintToString(report("session").errors) << "\n"
                           << killed.errors.substr(0, 4000);
    EXPECT_EQ(killed.status, -1);
    ASSERT_EQ(copies.size(), 1u) << "the killed recorder had its game copy";

    const RecordingStore store(sessionsRoot());
    auto manifest = store.manifest(*recording);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, "recording");
    EXPECT_FALSE(manifest->recorderFinalized.has_value());
    // The recording was last updated a day and a minute ago.
    const std::int64_t dayAndMinuteMs = 86'400'000 + 60'000;
    manifest->startedAtUnixMs -= dayAndMinuteMs;
    if (manifest->updatedAtUnixMs) *manifest->updatedAtUnixMs -= dayAndMinuteMs;
    store.writeManifest(*manifest, *recording);

    // Started again, waiting at the access code: it offers the recording for discard and
    // sweeps the copy, then is asked to quit.
    const std::string port = std::to_string(platform_.port());
    bool offered = false;
    bool swept = false;
    int mostGames = 0;
    const Exit again = runApp(
        {"--local-platform=" + port, "--storage-port=" + port, "--dev-test-mode"}, "",
        environment(), sandbox_ / "again.err", 120s, [&](pid_t pid) {
            mostGames = std::max(mostGames, gameProcesses(gamesRoot()));
            if (offered && swept) return;
            offered = offered || showsAnAlert(pid);
            swept = swept || std::none_of(copies.begin(), copies.end(),
                                          [](const fs::path& copy) { return fs::exists(copy); });
            if (offered && swept) ::kill(pid, SIGTERM);
        });
    EXPECT_TRUE(offered) << "no discard offer: " << again.errors.substr(0, 4000);
    EXPECT_TRUE(swept) << "the dead recorder's game copy stayed";
    EXPECT_NE(again.status, -1) << "the second start did not end on its quit request";
    EXPECT_LE(mostGames, 1) << "a second copy of the game ran";

    // The recording is kept as it was left: unfinished, readable up to its last fragment.
    EXPECT_EQ(store.unfinishedClips(), std::vector<fs::path>{*recording});
    EXPECT_EQ(store.manifest(*recording)->status, "recording");
    // Never finalised, it is not one to send.
    MacClipStore clips(store, std::make_shared<SystemTimeSource>(),
                       std::string(BuildMetadata::devBundleId));
    EXPECT_FALSE(manifest->participationId.empty());
    EXPECT_TRUE(clips.pendingClips(manifest->participationId).empty());
    const auto movie = MovieReader::read(*recording / std::string(RecordingStore::recordingName));
    ASSERT_TRUE(movie) << "the killed recording cannot be read";
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_GE(movie->movieFragments, 1);

    // The killed recorder's game outlives it; it is ended here and awaited, so that no later
    // launch of the test game is refused as a second copy.
    for (const std::int32_t pid : hostkit::processIds()) {
        const auto executable = hostkit::processExecutable(pid);
        if (executable && executable->rfind(gamesRoot().string() + "/", 0) == 0)
            ::kill(pid, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (gameProcesses(gamesRoot()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gameProcesses(gamesRoot()), 0);
}

}  // namespace
}  // namespace tolvane
