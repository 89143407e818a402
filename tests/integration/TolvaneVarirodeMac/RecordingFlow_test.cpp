// Recordings of the test game driven through the flow model and the capture effects, under
// scripts/rig.sh (Xvfb, openbox, PulseAudio with the "mic" sine source): from the ready stage
// a recording starts, pauses while another window has the focus, resumes when the game has it
// again, stops, and is finished on disk; a recording process asked to quit by SIGTERM (twice)
// finalises its recording and exits 0; one killed by SIGKILL leaves its recording unfinished,
// for the recording store to offer later. Outside the rig (no $DISPLAY) the cases skip.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Signals/TerminationSignals.hpp"
#include "HostKit/Workspace/WindowFocus.hpp"
#include "TolvaneCore/SystemTimeSource.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/HostTimeSource.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"
#include "TolvaneMacCore/DevStandInPlatform.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneVarirodeMac/ApplicationShell.hpp"
#include "TolvaneVarirodeMac/CaptureEffects.hpp"
#include "TolvaneVarirodeMac/FlowModel.hpp"
#include "TolvaneVarirodeMac/HostWorkspace.hpp"
#include "TolvaneVarirodeMac/QtMainQueue.hpp"
#include "TolvaneVarirodeMac/ThreadTaskRunner.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"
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
    void requestMicrophone() override {}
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
    const fs::path sessions = sandbox_ / "Sessions";
    auto tasks = std::make_shared<ThreadTaskRunner>();
    auto model = recorder(sessions, tasks);
    ASSERT_TRUE(toReady(*model, game.pid()));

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
    ASSERT_TRUE(pumpUntil(
        [&] { return model->flow().timeline()->recordedMs(model->clock().elapsedMs()) >= 3'000; }));

    model->send(ev::StopConfirmed{});
    ASSERT_TRUE(pumpUntil([&] { return model->flow().stage() == S::summary; }));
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
// quit request a signal makes.
int recordUntilQuit(const std::vector<std::string>& arguments) {
    hostkit::TerminationSignals::block();
    const std::int32_t gamePid = std::stoi(arguments.at(0));
    const fs::path sessions = arguments.at(1);
    const fs::path log = arguments.at(2);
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
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!noted && recordingWithFrames(*flow)) {
                noted = true;
                note("recording");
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
                   std::int64_t fragments, pid_t& child) {
    ASSERT_TRUE(eventually([&] { return !WindowServer::windows(game.pid()).empty(); }));
    child = test::startChild("record-until-quit",
                             {std::to_string(game.pid()), sessions.string(), log.string()});
    ASSERT_TRUE(eventually([&] { return hasLine(log, "recording"); }));
    ASSERT_TRUE(eventually([&] { return firstMovieReads(sessions, fragments); }));
}

TEST_F(RecordingFlow, TerminatedRecorderFinalisesItsRecordingAndExitsCleanly) {
    Game game({"--at", "100,100", "--size", "640x480", "--tone", "1000"});
    const fs::path sessions = sandbox_ / "Sessions";
    const fs::path log = sandbox_ / "recorder.log";
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(startRecorder(game, sessions, log, 0, child));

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

}  // namespace
}  // namespace tolvane
