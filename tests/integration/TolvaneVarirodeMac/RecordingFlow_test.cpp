// Recordings of the test game driven through the flow model and the capture effects, under
// scripts/rig.sh (Xvfb, openbox, PulseAudio with the "mic" sine source): from the ready stage
// a recording starts, pauses while another window has the focus, resumes when the game has it
// again, stops, and is finished on disk; a recording process asked to quit by SIGTERM (twice)
// finalises its recording and exits 0; one killed by SIGKILL leaves its recording unfinished,
// for the recording store to offer later; the X server, the sound server and the disk failing
// mid-recording end in a finished, readable file. Through all of it the desktop's screen saver
// (a stand-in on the rig's session bus) is inhibited once when the recording starts and
// released with the same cookie once when it stops, whether by the stop button, a quit or
// SIGTERM; a pause keeps it. Outside the rig (no $DISPLAY) the cases skip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Signals/TerminationSignals.hpp"
#include "HostKit/Workspace/WindowFocus.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/HostTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneVarirodeMac/Effects/CaptureEffects.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"
#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"
#include "TolvaneVarirodeMac/Qt/QtMainQueue.hpp"
#include "TolvaneVarirodeMac/Shell/ApplicationShell.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FakeSessionService.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SoundTrack.hpp"
#include "tests/support/SpawnVectors.hpp"
#include "tests/support/TestGameProcess.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev = flow_event;
using S = FlowStage;

const std::string testGameId = TOLVANE_TESTGAME_BUNDLE_ID;

class GrantedPermissions final : public PermissionSystem {
public:
    PermissionSnapshot read() override { return {true, MicrophoneState::authorized}; }
    bool freshProcessSeesScreenRecording(double) override { return true; }
    void relaunch(const std::vector<std::string>&) override {}
};

// A copy of the test game, killed at the end.
using Game = test::TestGameProcess;

using test::eventually;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "RecordingFlow_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the Qt event loop (20 ms a round) until `done` holds or the limit passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return test::pumpUntil([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }, done,
                           limit, std::chrono::milliseconds(0));
}

// The flow model as the application builds it, over the built-in platform, the host clock,
// the real workspace and the capture effects; recordings go below `sessions`.
std::unique_ptr<FlowModel> recorder(const fs::path& sessions, std::shared_ptr<TaskRunner> tasks) {
    FlowModel::Services s;
    s.isDev = true;
    s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
    s.store.emplace(sessions);
    s.clips = std::make_shared<MacClipStore>(*s.store, std::make_shared<SystemTimeSource>(),
                                             std::string(BuildMetadata::devBundleId));
    s.platform = std::make_shared<DevStandInPlatform>(
        *DevStandInPlatform::make(std::string(BuildMetadata::devBundleId), DevOverrides()));
    s.clock = std::make_shared<HostTimeSource>();
    s.queue = std::make_shared<QtMainQueue>();
    s.tasks = std::move(tasks);
    s.permissions = std::make_shared<GrantedPermissions>();
    s.workspace = std::make_shared<HostWorkspace>();
    s.listGames = [] { return GameLister::running(); };
    s.effects = std::make_shared<ComposedShellEffects>(
        ComposedShellEffects::Parts{.capture = std::make_shared<CaptureEffects>()});
    return std::make_unique<FlowModel>(std::move(s),
                                       PermissionSnapshot{true, MicrophoneState::authorized}, 1);
}

// Redeemed, briefed, the game picked from the candidates: the ready stage.
bool toReady(FlowModel& model, std::int32_t gamePid) {
    model.send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
    if (!pumpUntil([&] { return model.flow().stage() == S::briefing; })) return false;
    model.send(ev::BriefingAccepted{});
    if (model.flow().stage() != S::chooseGame) return false;
    auto answers = std::make_shared<int>(0);
    model.observe([answers](FlowModel::Change change) {
        if (change == FlowModel::Change::candidates) ++*answers;
    });
    std::optional<GameCandidate> picked;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!picked && std::chrono::steady_clock::now() < deadline) {
        // As the picker does: ask again until the game's window is listed.
        const int before = *answers;
        model.refreshGames();
        pumpUntil([&] { return *answers > before; }, 10s);
        for (const auto& candidate : model.candidates()) {
            if (candidate.processID == gamePid) picked = candidate;
        }
    }
    const bool listed = picked.has_value();
    if (!listed || picked->bundleId != testGameId) return false;
    model.chooseGame(*picked);
    return model.flow().stage() == S::ready;
}

bool recordingWithFrames(const FlowModel& model) {
    return model.flow().stage() == S::recording && model.flow().timeline() &&
           model.flow().timeline()->phase() != RecordingPhase::idle;
}

std::vector<fs::path> clipFolders(const fs::path& sessions) {
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sessions, error)) {
        if (entry.is_directory()) folders.push_back(entry.path());
    }
    return folders;
}

void expectReadableMovie(const fs::path& file) {
    const std::optional<MovieInfo> movie = MovieReader::read(file);
    ASSERT_TRUE(movie) << file << " cannot be read";
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_EQ(movie->audioTrackCount(), 2);
}

// One Inhibit with the recording's reason, and one UnInhibit with its cookie. The workspace asks
// the screen saver on a thread of its own, so the release may still be on its way.
void expectHeldOnceAndReleased(const test::FakeSessionService& saver) {
    ASSERT_TRUE(saver.waitForCalls("UnInhibit", 1)) << "the display was never released";
    const auto inhibits = saver.calls("Inhibit");
    ASSERT_EQ(inhibits.size(), 1u);
    EXPECT_EQ(inhibits[0][1], "Tolvane Varirode");
    EXPECT_EQ(inhibits[0][2], "Tolvane Varirode is recording");
    const auto releases = saver.calls("UnInhibit");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0][1], inhibits[0][3]);
}

class RecordingFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the X display and sound server of scripts/rig.sh";
        application();
    }
    test::Sandbox sandbox_;
};

TEST_F(RecordingFlow, PausesWhileAnotherWindowHasTheFocusAndFinishesTheFile) {
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    Game other({"--at", "300,200", "--size", "320x240", "--tone", "0"});
    ASSERT_TRUE(eventually([&] {
        return !WindowServer::windows(game.pid()).empty() &&
               !WindowServer::windows(other.pid()).empty();
    }));
    const test::FakeSessionService saver(sandbox_ / "bus.log", {"screensaver"});
    ASSERT_TRUE(saver.ready());
    const fs::path sessions = sandbox_ / "Sessions";
    auto tasks = std::make_shared<ThreadTaskRunner>();
    auto model = recorder(sessions, tasks);
    ASSERT_TRUE(toReady(*model, game.pid()));
    EXPECT_TRUE(saver.calls("Inhibit").empty()) << "the display is held only while recording";

    model->send(ev::StartPressed{});
    ASSERT_TRUE(pumpUntil([&] { return recordingWithFrames(*model); }))
        << "stage " << static_cast<int>(model->flow().stage()) << ", start error "
        << model->lastStartError.value_or("none");
    EXPECT_EQ(hostkit::activeWindowProcess(), std::optional<std::int32_t>(game.pid()))
        << "the start brings the game to the front";
    const fs::path folder = clipFolders(sessions).at(0);
    EXPECT_EQ(model->store()->manifest(folder)->status, "recording");

    // Another application takes the focus: the ticker sees it and the flow pauses.
    ASSERT_TRUE(pumpUntil(
        [&] { return model->flow().timeline()->recordedMs(model->clock().elapsedMs()) >= 1'500; }));
    ASSERT_TRUE(hostkit::activateProcessWindow(other.pid()));
    ASSERT_TRUE(pumpUntil([&] { return model->flow().pauseKind().has_value(); }))
        << "the game lost the focus but the recording ran on";
    ASSERT_TRUE(pumpUntil(
        [&] { return model->flow().timeline()->pausedMs(model->clock().elapsedMs()) >= 1'000; }));
    ASSERT_TRUE(hostkit::activateProcessWindow(game.pid()));
    ASSERT_TRUE(pumpUntil([&] { return !model->flow().pauseKind().has_value(); }))
        << "the game came back but the recording stayed paused";
    ASSERT_TRUE(saver.waitForCalls("Inhibit", 1)) << "the recording never held the display";
    EXPECT_EQ(saver.calls("Inhibit").size(), 1u);
    EXPECT_TRUE(saver.calls("UnInhibit").empty()) << "the pause released the display";
    ASSERT_TRUE(pumpUntil(
        [&] { return model->flow().timeline()->recordedMs(model->clock().elapsedMs()) >= 3'000; }));

    model->send(ev::StopConfirmed{});
    ASSERT_TRUE(pumpUntil([&] { return model->flow().stage() == S::summary; }));
    expectHeldOnceAndReleased(saver);
    const auto manifest = model->store()->manifest(folder);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, "completed");
    EXPECT_EQ(manifest->endReason, std::optional<std::string>("user_stop"));
    EXPECT_EQ(manifest->recorderFinalized, std::optional<bool>(true));
    EXPECT_EQ(manifest->pauseCount, std::optional<std::int64_t>(1));
    EXPECT_GE(manifest->pausedMs, 1'000);
    EXPECT_GE(manifest->activeMs, 2'500);
    ASSERT_TRUE(model->lastReport);
    EXPECT_TRUE(model->lastReport->fileErrors.empty());
    EXPECT_GE(model->lastReport->pausedSeconds, 0.9);
    expectReadableMovie(folder / "recording.mp4");
    const auto& summary = model->flow().summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->filePath, (folder / "recording.mp4").string());
    model.reset();
}

// The recording process of the signal cases: records the game whose pid is the first argument
// into the sessions folder of the second, under the application shell, and writes the third
// file's lines: "recording" once frames are written, then "accepted" or "refused" for each
// quit request a signal makes. With a fourth argument "quit" it asks the shell to quit by
// itself once it records, as the menu's quit does; with a fifth, a file, it writes there
// "stopped" once the recording has ended by itself.
int recordUntilQuit(const std::vector<std::string>& arguments) {
    hostkit::TerminationSignals::block();
    const std::int32_t gamePid = std::stoi(arguments.at(0));
    const fs::path sessions = arguments.at(1);
    const fs::path log = arguments.at(2);
    const fs::path stops = arguments.size() > 4 ? fs::path(arguments[4]) : fs::path();
    const auto note = [&log](const std::string& line) {
        std::ofstream(log, std::ios::app) << line << "\n" << std::flush;
    };
    int argc = 1;
    char name[] = "recorder";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    hostkit::TerminationSignals termination;
    int status = -1;
    {
        auto tasks = std::make_shared<ThreadTaskRunner>();
        auto model = recorder(sessions, tasks);
        FlowModel* flow = model.get();
        ApplicationShell shell(std::move(model), [&status](int code) {
            status = code;
            QCoreApplication::exit(code);
        });
        QSocketNotifier notifier(termination.descriptor(), QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            while (termination.take()) note(shell.requestQuit() ? "accepted" : "refused");
        });
        shell.start();
        if (!toReady(*flow, gamePid)) return 3;
        flow->send(ev::StartPressed{});
        QTimer watch;
        bool noted = false;
        bool ended = false;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!noted && recordingWithFrames(*flow)) {
                noted = true;
                note("recording");
                if (arguments.size() > 3 && arguments[3] == "quit") {
                    note(shell.requestQuit() ? "accepted" : "refused");
                }
            }
            if (noted && !ended && !stops.empty() && flow->flow().stage() != S::recording) {
                ended = true;
                std::ofstream(stops) << "stopped " << static_cast<int>(flow->flow().stage()) << "\n"
                                     << std::flush;
            }
        });
        watch.start(20);
        app.exec();
    }
    return status;
}
const test::ChildEntry recordUntilQuitEntry("record-until-quit", recordUntilQuit);

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool hasLine(const fs::path& file, const std::string& line) {
    const auto all = lines(file);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Whether the first recording under `sessions` reads as a movie with its video track and at
// least `fragments` closed fragments.
bool firstMovieReads(const fs::path& sessions, std::int64_t fragments) {
    const auto folders = clipFolders(sessions);
    if (folders.empty()) return false;
    const auto movie = MovieReader::read(folders[0] / "recording.mp4");
    return movie && movie->movieFragments >= fragments && movie->videoTrackCount() == 1;
}

// Once the game's window shows, starts the recorder process "record-until-quit" on it into
// `sessions`, answering in `log`, and waits until it records into a movie with at least
// `fragments` closed fragments.
void startRecorder(const Game& game, const fs::path& sessions, const fs::path& log,
                   std::int64_t fragments, pid_t& child, const std::string& mode = "signals",
                   const fs::path& stops = {}) {
    ASSERT_TRUE(eventually([&] { return !WindowServer::windows(game.pid()).empty(); }));
    std::vector<std::string> arguments{std::to_string(game.pid()), sessions.string(), log.string(),
                                       mode};
    if (!stops.empty()) arguments.push_back(stops.string());
    child = test::startChild("record-until-quit", arguments);
    ASSERT_TRUE(eventually([&] { return hasLine(log, "recording"); }));
    ASSERT_TRUE(eventually([&] { return firstMovieReads(sessions, fragments); }));
}

TEST_F(RecordingFlow, TerminatedRecorderFinalisesItsRecordingAndExitsCleanly) {
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    const fs::path sessions = sandbox_ / "Sessions";
    const fs::path log = sandbox_ / "recorder.log";
    const test::FakeSessionService saver(sandbox_ / "bus.log", {"screensaver"});
    ASSERT_TRUE(saver.ready());
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(startRecorder(game, sessions, log, 0, child));
    ASSERT_TRUE(saver.waitForCalls("Inhibit", 1)) << "the recording never held the display";
    EXPECT_EQ(saver.calls("Inhibit").size(), 1u);

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return hasLine(log, "accepted"); }));
    // A second request while the recording finalises is refused; the first one goes on.
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto answers = lines(log);
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[1], "accepted");
    for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i], "refused");

    const auto folders = clipFolders(sessions);
    ASSERT_EQ(folders.size(), 1u);
    const auto manifest = RecordingStore(sessions).manifest(folders[0]);
    ASSERT_TRUE(manifest);
    // A quit interrupts the recording, but the file is whole and marked so.
    EXPECT_EQ(manifest->status, "interrupted");
    EXPECT_EQ(manifest->endReason, std::optional<std::string>("process_interrupted"));
    EXPECT_EQ(manifest->recorderFinalized, std::optional<bool>(true));
    EXPECT_GT(manifest->fileBytes, 0);
    expectReadableMovie(folders[0] / "recording.mp4");
    EXPECT_TRUE(RecordingStore(sessions).unfinishedClips().empty());
    expectHeldOnceAndReleased(saver);
}

TEST_F(RecordingFlow, QuitWhileRecordingReleasesTheDisplayOnce) {
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    const fs::path sessions = sandbox_ / "Sessions";
    const fs::path log = sandbox_ / "recorder.log";
    const test::FakeSessionService saver(sandbox_ / "bus.log", {"screensaver"});
    ASSERT_TRUE(saver.ready());
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(startRecorder(game, sessions, log, 0, child, "quit"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(hasLine(log, "accepted"));
    const auto folders = clipFolders(sessions);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(RecordingStore(sessions).manifest(folders[0])->status, "interrupted");
    expectHeldOnceAndReleased(saver);
}

TEST_F(RecordingFlow, KilledRecorderLeavesAnUnfinishedRecordingForTheStore) {
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    const fs::path sessions = sandbox_ / "Sessions";
    const fs::path log = sandbox_ / "recorder.log";
    pid_t child = 0;
    // Killed once the file holds a closed fragment.
    ASSERT_NO_FATAL_FAILURE(startRecorder(game, sessions, log, 1, child));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const RecordingStore store(sessions);
    const auto folders = clipFolders(sessions);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(store.manifest(folders[0])->status, "recording");
    EXPECT_EQ(store.unfinishedClips(), std::vector<fs::path>{folders[0]});
    const std::optional<MovieInfo> movie = MovieReader::read(folders[0] / "recording.mp4");
    ASSERT_TRUE(movie) << "the killed recording cannot be read to its last fragment";
    EXPECT_EQ(movie->videoTrackCount(), 1);

    // A later run's clip store never sends it (it was not finalised) and offers it for
    // discard as interrupted once a day has passed.
    class Later final : public TimeSource {
    public:
        std::int64_t unixMs() const override { return SystemTimeSource().unixMs() + 86'400'001; }
        std::int64_t elapsedMs() const override { return SystemTimeSource().elapsedMs(); }
    };
    MacClipStore nextRun(store, std::make_shared<Later>(), std::string(BuildMetadata::devBundleId));
    EXPECT_EQ(nextRun.discardCandidates(),
              std::vector<std::string>{folders[0].filename().string()});
}

// Sets an environment variable for the rest of a case and puts the old value back after it, so
// that cases run in one process do not inherit it.
class ScopedVariable final {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// An X server of the test's own (Xvfb) with its own window manager (openbox), so that the
// test can kill it. Ready once openbox manages windows as they map.
class PrivateDisplay final {
public:
    PrivateDisplay() {
        int numberPipe[2] = {-1, -1};
        if (::pipe(numberPipe) != 0) return;
        // Without -noreset the server resets whenever its last client leaves, as each xprop of
        // the waits below does before openbox has connected; openbox connecting during such a
        // reset fails to open the display and exits (2 starts in 72 with 15 cores busy).
        const test::SpawnVectors xvfb("/usr/bin/Xvfb",
                                      {"-displayfd", std::to_string(numberPipe[1]), "-screen", "0",
                                       "1280x720x24", "-nolisten", "tcp", "-noreset"});
        xvfb_ = spawnQuiet(xvfb);
        ::close(numberPipe[1]);
        std::string number;
        pollfd readable{numberPipe[0], POLLIN, 0};
        char chunk[16];
        while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 30'000) > 0) {
            const ssize_t n = ::read(numberPipe[0], chunk, sizeof chunk);
            if (n <= 0) break;
            number.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(numberPipe[0]);
        if (number.find('\n') == std::string::npos) return;
        name_ = ":" + number.substr(0, number.find('\n'));
        const test::SpawnVectors openbox("/usr/bin/openbox", {}, {{"DISPLAY", name_}});
        openbox_ = spawnQuiet(openbox);
        managed_ = eventually([&] { return rootShows("_NET_SUPPORTING_WM_CHECK", "window id"); }) &&
                   managesWindows();
    }
    ~PrivateDisplay() {
        killServer();
        end(openbox_, SIGKILL);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ready() const { return managed_; }
    const std::string& name() const { return name_; }
    void killServer() { end(xvfb_, SIGKILL); }

private:
    // Whether xprop finds `pattern` (grep) in the root window's `property`.
    bool rootShows(const std::string& property, const std::string& pattern) const {
        const std::string command = "DISPLAY=" + name_ + " xprop -root " + property +
                                    " 2>/dev/null | grep -q '" + pattern + "'";
        return std::system(command.c_str()) == 0;
    }

    // openbox owns _NET_SUPPORTING_WM_CHECK once it has taken the screen, a good half second
    // (more under load) before it runs its event loop. A window mapped in between may stay
    // unmanaged, and so unmapped, until some later event wakes openbox, and on this display none
    // comes (one start in twelve). So a probe copy of the test game maps its window and the root
    // is poked (a property change, which openbox listens for) until openbox has managed the
    // probe; after that it handles every map request as it comes. The probe is gone again, from
    // the client list too, before the test's own windows map.
    bool managesWindows() {
        const test::SpawnVectors game(
            TOLVANE_TESTGAME_BIN, {"--at", "0,0", "--size", "16x16", "--tone", "0", "--no-icon"},
            {{"DISPLAY", name_}});
        pid_t probe = spawnQuiet(game);
        if (probe <= 0) return false;
        const std::string poke =
            "DISPLAY=" + name_ + " xprop -root -f _TOLVANE_PROBE 32c -set _TOLVANE_PROBE 1";
        const bool managed = eventually(
            [&] {
                if (rootShows("_NET_CLIENT_LIST", "window id # 0x")) return true;
                std::system(poke.c_str());
                return false;
            },
            60s, 100ms);
        end(probe, SIGKILL);
        return managed &&
               eventually([&] { return rootShows("_NET_CLIENT_LIST", "window id # *$"); });
    }

    static pid_t spawnQuiet(const test::SpawnVectors& vectors) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, vectors.argv()[0], &actions, nullptr, vectors.argv(),
                          vectors.envp()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static void end(pid_t& pid, int signal) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    std::string name_;
    bool managed_ = false;
};

TEST_F(RecordingFlow, TheXServerDyingStopsTheRecordingWithAFinishedReadableFile) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "the private X server or its window manager did not start";
    // This process, the game and the recorder all use the private display from here on.
    const ScopedVariable privateDisplay("DISPLAY", display.name());
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    const fs::path sessions = sandbox_ / "Sessions";
    const fs::path log = sandbox_ / "recorder.log";
    const fs::path stops = sandbox_ / "stops";
    pid_t child = 0;
    // Killed once the file holds a closed fragment, so there is something to keep.
    ASSERT_NO_FATAL_FAILURE(startRecorder(game, sessions, log, 1, child, "signals", stops));
    display.killServer();

    // The recording ends by itself: the stream failed, or the game went with its display.
    EXPECT_TRUE(eventually([&] { return fs::exists(stops); }, 30s))
        << "the recording did not stop when the X server died";
    const auto folders = clipFolders(sessions);
    ASSERT_EQ(folders.size(), 1u);
    // The writer finishes the file and its manifest after the flow has left the stage.
    std::optional<SessionManifest> manifest;
    EXPECT_TRUE(eventually(
        [&] {
            manifest = RecordingStore(sessions).manifest(folders[0]);
            return manifest && manifest->status != "recording";
        },
        30s))
        << "the manifest was not finished";
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, "interrupted");
    EXPECT_TRUE(manifest->endReason == std::optional<std::string>("stream_error") ||
                manifest->endReason == std::optional<std::string>("app_exited"))
        << manifest->endReason.value_or("no end reason");
    EXPECT_EQ(manifest->recorderFinalized, std::optional<bool>(true));
    EXPECT_GT(manifest->fileBytes, 0);
    expectReadableMovie(folders[0] / "recording.mp4");
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folders[0] / "recording.mp4")),
              manifest->fileBytes);
    EXPECT_TRUE(RecordingStore(sessions).unfinishedClips().empty());

    // Still answering: a quit ends it cleanly.
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    const std::optional<int> status = test::waitOrKill(child, 30s);
    ASSERT_TRUE(status) << "the recorder hangs after losing its X server";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A small file system of the test's own (tmpfs), unmounted when the test lets go of it.
class SmallDisk final {
public:
    SmallDisk(const fs::path& where, std::int64_t bytes) : where_(where) {
        fs::create_directories(where);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tolvane-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& error() const { return error_; }
    std::int64_t freeBytes() const {
        struct statvfs info {};
        if (::statvfs(where_.c_str(), &info) != 0) return -1;
        return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    }

private:
    fs::path where_;
    std::string error_;
};

TEST_F(RecordingFlow, AFillingDiskStopsTheRecordingForLowStorageAndKeepsEveryOtherRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // Room to start (500 MB free) and then to fill up to below the 200 MB kept while recording.
    const SmallDisk disk(sandbox_ / "Disk", 560'000'000);
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    const fs::path sessions = sandbox_ / "Disk" / "Sessions";
    // Records of earlier runs beside the new recording: a finished session's manifest and
    // delivery record, an outbox and the settings.
    const std::vector<std::pair<fs::path, std::string>> others{
        {sessions / "earlier" / "manifest.json", R"({"status":"completed","fileBytes":1234})"},
        {sessions / "earlier" / "delivery.json", R"({"state":"sent","parts":3})"},
        {sandbox_ / "Disk" / "outbox" / "notes.json", R"([{"note":"kept"}])"},
        {sandbox_ / "Disk" / "settings.plist", "<plist><dict/></plist>"},
    };
    for (const auto& [file, bytes] : others) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    ASSERT_TRUE(eventually([&] { return !WindowServer::windows(game.pid()).empty(); }));
    auto tasks = std::make_shared<ThreadTaskRunner>();
    auto model = recorder(sessions, tasks);
    ASSERT_TRUE(toReady(*model, game.pid()));
    model->send(ev::StartPressed{});
    ASSERT_TRUE(pumpUntil([&] { return recordingWithFrames(*model); }))
        << "start error " << model->lastStartError.value_or("none");
    fs::path folder;
    for (const fs::path& candidate : clipFolders(sessions)) {
        if (candidate.filename() != "earlier") folder = candidate;
    }
    ASSERT_FALSE(folder.empty());

    // Something else fills the disk to 150 MB short of full.
    {
        std::ofstream filler(sandbox_ / "Disk" / "filler", std::ios::binary);
        const std::string chunk(8 << 20, 'x');
        while (disk.freeBytes() - static_cast<std::int64_t>(chunk.size()) > 150'000'000) {
            filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            filler.flush();
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return model->flow().stage() != S::recording; }, 30s))
        << "the recording went on with the disk nearly full";
    std::optional<SessionManifest> manifest;
    ASSERT_TRUE(pumpUntil(
        [&] {
            manifest = model->store()->manifest(folder);
            return manifest && manifest->status != "recording" && model->lastReport;
        },
        30s))
        << "the manifest was not finished";
    EXPECT_GT(disk.freeBytes(), 0) << "the disk filled up";
    EXPECT_EQ(manifest->endReason, std::optional<std::string>("storage_low"));
    EXPECT_EQ(manifest->status, "interrupted");
    EXPECT_EQ(manifest->recorderFinalized, std::optional<bool>(true));
    EXPECT_TRUE(model->lastReport->fileErrors.empty());
    expectReadableMovie(folder / "recording.mp4");
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folder / "recording.mp4")),
              manifest->fileBytes);
    for (const auto& [file, bytes] : others) {
        std::ifstream in(file, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(kept, bytes) << file;
    }
    model.reset();
}

// The last `seconds` of one audio track of the file as 48 kHz mono samples.
std::vector<double> audioTail(const fs::path& file, int track, double seconds) {
    return test::decodeAudioTrack(file, track, seconds);
}
double power(const std::vector<double>& samples, double hz) { return test::tonePower(samples, hz); }

// A sound server of the test's own on a socket of its own (a 48 kHz null sink and a 440 Hz
// sine source as the microphone), so the rig's server is never touched; killed and started
// again by the test.
class PrivateSoundServer final {
public:
    explicit PrivateSoundServer(const fs::path& runtime)
        : runtime_(runtime), socket_(runtime / "native") {
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
    }
    ~PrivateSoundServer() { kill(); }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    std::string address() const { return "unix:" + socket_.string(); }

    // Started once a client can connect.
    bool start() {
        fs::remove(socket_);
        const test::SpawnVectors vectors(
            "/usr/bin/pulseaudio",
            {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
             "--load=module-null-sink sink_name=game_out rate=48000",
             "--load=module-sine-source source_name=mic rate=48000 frequency=440"},
            // Off the session bus: the rig's own daemon holds the bus name.
            {{"XDG_RUNTIME_DIR", runtime_.string()},
             {"HOME", runtime_.string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const bool spawned = ::posix_spawn(&pid_, vectors.argv()[0], &actions, nullptr,
                                           vectors.argv(), vectors.envp()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!spawned) pid_ = -1;
        return spawned &&
               eventually([&] { return ask("info").find("Server Name") != std::string::npos; });
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // What pactl says of `what` on this server.
    std::string ask(const std::string& what) const {
        return test::commandOutput("PULSE_SERVER=" + address() + " pactl " + what + " 2>/dev/null");
    }
    bool plays(std::int32_t pid) const {
        return ask("list sink-inputs")
                   .find("application.process.id = \"" + std::to_string(pid) + "\"") !=
               std::string::npos;
    }

private:
    fs::path runtime_;
    fs::path socket_;
    pid_t pid_ = -1;
};

TEST_F(RecordingFlow, TheSoundServerDyingAndComingBackLeavesBothSoundTracksRecording) {
    const test::Sandbox sockets{test::Sandbox::ForSockets{}};
    PrivateSoundServer sound(sockets / "pulse");
    ASSERT_TRUE(sound.start()) << "the private sound server did not start";
    // The game, the microphone and the game's sound capture all talk to the private server.
    const ScopedVariable privateSound("PULSE_SERVER", sound.address());
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    ASSERT_TRUE(eventually(
        [&] { return !WindowServer::windows(game.pid()).empty() && sound.plays(game.pid()); }));
    const fs::path sessions = sandbox_ / "Sessions";
    auto tasks = std::make_shared<ThreadTaskRunner>();
    auto model = recorder(sessions, tasks);
    ASSERT_TRUE(toReady(*model, game.pid()));
    model->send(ev::StartPressed{});
    ASSERT_TRUE(pumpUntil([&] { return recordingWithFrames(*model); }))
        << "start error " << model->lastStartError.value_or("none");
    const auto recordedMs = [&] {
        return model->flow().timeline()->recordedMs(model->clock().elapsedMs());
    };
    ASSERT_TRUE(pumpUntil([&] { return recordedMs() >= 2'000; }));

    sound.kill();
    const std::int64_t killedAt = recordedMs();
    ASSERT_TRUE(pumpUntil(
        [&] { return model->flow().stage() != S::recording || recordedMs() >= killedAt + 1'500; }));
    ASSERT_EQ(model->flow().stage(), S::recording)
        << "the recording stopped without a sound server";
    ASSERT_TRUE(sound.start()) << "the private sound server did not start again";
    ASSERT_TRUE(pumpUntil([&] { return sound.plays(game.pid()); }))
        << "the game did not play again";
    // Both captures are back once the server lists a recording stream from each: the
    // microphone's from the sine source and the game's from the sink's monitor.
    ASSERT_TRUE(pumpUntil([&] {
        const std::string outputs = sound.ask("list short source-outputs");
        return std::count(outputs.begin(), outputs.end(), '\n') >= 2;
    })) << "the recorder did not capture again: "
        << sound.ask("list short source-outputs");
    const std::int64_t backAt = recordedMs();
    ASSERT_TRUE(pumpUntil([&] { return recordedMs() >= backAt + 3'000; }));
    ASSERT_EQ(model->flow().stage(), S::recording);

    model->send(ev::StopConfirmed{});
    ASSERT_TRUE(pumpUntil([&] { return model->flow().stage() == S::summary; }));
    const fs::path folder = clipFolders(sessions).at(0);
    const auto manifest = model->store()->manifest(folder);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, "completed");
    EXPECT_EQ(manifest->endReason, std::optional<std::string>("user_stop"));
    const fs::path movie = folder / "recording.mp4";
    expectReadableMovie(movie);
    // The last two seconds, recorded after the restart, hold the microphone's sine and the
    // game's tone.
    const std::vector<double> mic = audioTail(movie, 0, 2.0);
    const std::vector<double> tone = audioTail(movie, 1, 2.0);
    ASSERT_GT(mic.size(), 48'000u);
    ASSERT_GT(tone.size(), 48'000u);
    EXPECT_GT(power(mic, 440), 0.001) << "no microphone after the restart";
    EXPECT_GT(power(tone, 1000), 0.001) << "no game sound after the restart";
    model.reset();
}

}  // namespace
}  // namespace tolvane
