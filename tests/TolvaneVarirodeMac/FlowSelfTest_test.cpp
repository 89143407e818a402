// The flow self-test over the real flow model and the built-in platform, with the host, the
// picker and the capture faked on a manual main queue: every sleep of the runner lets virtual
// time pass, so the ticker, the countdown, the recording clock and the focus keeper run as they
// would, and a whole scenario takes no real time.

#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "HostKit/Crypto/UUID.hpp"
#include "ShellFakes.hpp"
#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneVarirodeMac/Rehearsal/DevLaunch.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
using flow_selftest_scenario::WindowMove;
// FakeHost gives this id out on launch and expects it back in terminate and bringToFront, so a
// mixed-up process shows as a test failure.
constexpr std::int32_t gamePid = 4242;
constexpr std::int32_t recorderPid = 77;
// The size is in points. displayMode reports 3840 x 2160 pixels for the same display id, and the
// scale of 2 comes from that ratio.
const DisplayInfo screen{1, {0, 0, 1920, 1080}};

// FakeHost keeps a reference to the World that owns it, so the methods that reach into World are
// defined further down, once the struct is complete.
struct World;

// The desktop: a test game whose one window follows the set-frame requests (unless told to
// ignore some), a workspace whose focus moves with the activations, and a clock that is the
// main queue's.
class FakeHost final : public FlowSelfTestHost {
public:
    // Runs while World is still initializing its members, before the model exists, so it may bind
    // the reference but must not read through it.
    explicit FakeHost(World& world) : world_(world) {}

    // The default lets the run begin. FatalFailuresEndTheRunWithOneMessage shows that a false
    // second value, or two empty ones, stops it with the notSilent message before anything is
    // launched.
    OutputState output{0.4f, true};
    // Resetting this stands for a build without a test game: the run then ends with the notDev
    // message and launches nothing.
    std::optional<std::filesystem::path> location = "/apps/Tolvane Test Game.app";
    // When set, launch throws this text and hands out no game, so nothing is there to terminate.
    std::optional<std::string> launchFailure;
    std::vector<std::vector<std::string>> launches;
    int terminations = 0;
    // Holds the ignored moves too, so comparing its size with the report's windowChangesSeen tells
    // requests from effects.
    std::vector<WindowMove> posted;
    // Keyed by the move's own atMs, its time within the scenario, not by the queue's clock.
    std::set<std::int64_t> ignoredMovesAt;
    // Empty means the game has no window at all: windows() lists nothing, and moves are recorded
    // without creating one.
    std::optional<ScreenRect> gameWindow = ScreenRect{100, 100, 640, 480};
    // When false, bringRecorderToFront does nothing and the game stays in front.
    bool recorderTakesFocus = true;
    // Another application takes the focus once, when the queue's clock passes this time.
    std::optional<std::int64_t> stealFocusAtMs;
    std::vector<std::pair<double, double>> warps;
    // From the recording's start only the wall clock moves: the flow's clock, its ticker and
    // the capture stand still.
    bool stallOnceRecording = false;

    OutputState outputState() override { return output; }
    std::optional<std::filesystem::path> testGameLocation() override { return location; }
    // Records the arguments before a configured failure is thrown, so a failed launch still counts
    // as one attempt. On success the game also becomes the front application.
    Game launch(const std::filesystem::path& bundle,
                const std::vector<std::string>& arguments) override;
    // Counts the quit but leaves the window and the focus as they are.
    void terminate(const Game& game) override {
        EXPECT_EQ(game.processID, gamePid);
        ++terminations;
    }
    std::optional<std::int32_t> frontmostProcess() override;
    void bringToFront(const Game& game) override;
    void bringRecorderToFront() override;
    void warpPointer(double x, double y) override { warps.emplace_back(x, y); }
    // Takes three kinds of request: no fullScreen value sets a plain frame, 1 fills the display,
    // and another value goes back to the frame from before.
    void postSetFrame(const WindowMove& move) override {
        posted.push_back(move);
        if (ignoredMovesAt.count(move.atMs) != 0 || !gameWindow) return;
        if (!move.fullScreen) {
            gameWindow = ScreenRect{move.x, move.y, move.w, move.h};
        } else if (*move.fullScreen == 1) {
            // The old frame must be saved before it is overwritten. In the window scenario {120,
            // 90, 1000, 560} is kept here while the window covers the display, and the leaving
            // move brings it back.
            unzoomed_ = *gameWindow;
            gameWindow = screen.frame;
        } else {
            // Relies on an earlier entering move; without one, unzoomed_ still has its initial
            // value.
            gameWindow = unzoomed_;
        }
    }
    // Reports one on-screen window at layer 0, the kind largestVisible accepts, and reads
    // gameWindow anew on each call, so a move shows at the next poll.
    std::vector<WindowCandidate> windows(std::int32_t pid) override {
        if (pid != gamePid || !gameWindow) return {};
        return {WindowCandidate{9, gamePid, *gameWindow, 0, 1.0, true}};
    }
    std::vector<DisplayInfo> displays() override { return {screen}; }
    std::optional<PixelSize> displayMode(std::uint32_t id) override {
        if (id != screen.id) return std::nullopt;
        return PixelSize{3840, 2160};  // a backing scale of 2
    }
    // The answer is fixed and the path is ignored, since FakeCapture writes a manifest but no
    // media that could be inspected.
    std::vector<RecordingReport::Track> tracks(const std::filesystem::path&) override {
        return {{"video", 20.0}, {"audio", 20.0}, {"audio", 20.0}};
    }
    double nowSeconds() override;
    void sleep(std::chrono::milliseconds duration) override;

private:
    // Not owned: World holds the host and the host points back, so a World has to stay where it
    // was built.
    World& world_;
    ScreenRect unzoomed_;
    // Milliseconds slept while the queue was held still. nowSeconds adds them, so the runner's
    // time limits can expire although the flow sees no time pass.
    std::int64_t stalledMs_ = 0;
};

// The picker lists the launched game (unless told not to) and, when asked, the recorder.
class FakePicker final : public FlowSelfTestPicker {
public:
    bool listsGame = true;
    bool listsRecorder = false;
    int refreshes = 0;

    // Only counts, because candidates() builds its list from the flags on each call and has
    // nothing to reload.
    void refresh(FlowModel&) override { ++refreshes; }
    // The recorder comes before the game, so a preselection that simply took the first entry would
    // pick the wrong one.
    std::vector<GameCandidate> candidates(const FlowModel&) override {
        std::vector<GameCandidate> list;
        if (listsRecorder) {
            list.push_back({recorderPid, std::string(BuildMetadata::devBundleId), "Recorder"});
        }
        if (listsGame) {
            list.push_back(
                {gamePid, std::string(DevStandInPlatform::testGameBundleId), "Tolvane Test Game"});
        }
        return list;
    }
    // Uses the real GameCandidates rule on the faked list, with the session's bundle id as the
    // hint, or no hint while there is no session.
    std::optional<GameCandidate> suggested(const FlowModel& model) override {
        const auto& session = model.flow().session();
        return GameCandidates::preselected(candidates(model),
                                           session ? session->gameBundleId : std::nullopt);
    }
    // Sends the same flow event with a real GameChoice, so from here on the flow itself decides
    // what happens.
    void choose(FlowModel& model, const GameCandidate& game) override {
        model.send(flow_event::GameChosen{GameChoice::from(game)});
    }
};

// A capture that starts at once (unless told not to) and, when stopped, leaves a finished
// clip folder with its manifest in the flow model's store.
class FakeCapture final : public UnwiredShellEffects {
public:
    // When false, the call is recorded but no event follows, and the runner has to give up waiting
    // by itself.
    bool starts = true;
    // When false, the finished clip keeps its empty path, which the flow reports as writer_error.
    bool sealsFile = true;
    // In call order. The tests compare the whole list, so an extra pause or a missing resume fails
    // them.
    std::vector<std::string> calls;

    // Both events go through post instead of being sent inside the effect call. The first frame's
    // time is read when that step runs, not when the capture was requested.
    void startCapture(FlowModel& model, const GameChoice&) override {
        calls.push_back("start");
        if (!starts) return;
        model.post([](FlowModel& m) {
            m.send(flow_event::CaptureStarted{});
            m.send(flow_event::FirstFrame{m.clock().elapsedMs()});
        });
    }
    // Takes the durations from the flow's own timeline at the current clock and ignores the time
    // passed in. Thus the tests' limits on summaryDurationSeconds check the flow's pause
    // accounting, not a number made up here.
    void stopCapture(FlowModel& model, std::int64_t) override {
        calls.push_back("stop");
        const std::int64_t now = model.clock().elapsedMs();
        const auto& timeline = model.flow().timeline();
        // Without a timeline both durations are 0. The path stays empty until a clip folder has
        // been made below.
        FinishedClip clip{timeline ? timeline->recordedMs(now) : 0,
                          timeline ? timeline->pausedMs(now) : 0,
                          "",
                          4'096,
                          true,
                          false};
        // Needs both a store and sealsFile; otherwise no manifest is written and the clip goes out
        // without a file.
        if (const auto& store = model.store(); store && sealsFile) {
            const auto made = store->newClip(UUID::random());
            // The status and end reason are constants, whatever really ended the recording. That
            // is why the pausebudget row expects the stop reason pause_timeout and still reads
            // grace_expired from the manifest.
            SessionManifest manifest(made.sessionId, "p-1", 1, "completed", "grace_expired",
                                     clip.durationMs, 0, "recording.mp4", 4'096, "1.0");
            store->writeManifest(manifest, made.directory);
            clip.filePath = made.recordingURL.string();
        }
        // The clip is captured by value, because this local is gone by the time the posted step
        // runs.
        model.post([clip](FlowModel& m) { m.send(flow_event::CaptureFinished{clip}); });
    }
    // Recording the call is enough: the paused time is worked out from the timeline when the
    // capture stops.
    void pauseCapture(FlowModel&, std::int64_t) override { calls.push_back("pause"); }
    void resumeCapture(FlowModel&, std::int64_t) override { calls.push_back("resume"); }
};

// One complete setup for one run. The members are initialized first, in the order declared, and
// the constructor body then wires them into a Host and builds the model from it. Tests change the
// fakes' fields between construction and run().
struct World {
    // The permission state has to be chosen here, because it is set before the model is built.
    explicit World(FlowSelfTestScenario scenario, bool permissionsGranted = true) {
        options.scenario = scenario;
        options.outputDirPath = (sandbox / "out").string();
        options.reportPath = (sandbox / "report.json").string();
        if (!permissionsGranted)
            permissions->state = PermissionSnapshot{false, MicrophoneState::denied};
        const std::string id(BuildMetadata::devBundleId);
        CompositionRoot::Host h;
        h.bundleId = id;
        // The flow's clock reads the same queue that FakeHost::sleep advances, so the runner's
        // waiting and the flow's timing share one time line.
        h.clock = std::make_shared<QueueClock>(queue);
        h.queue = queue;
        h.tasks = tasks;
        h.permissions = permissions;
        h.workspace = workspace;
        // The same object the tests hold, so flags changed after construction still take effect.
        h.effects = capture;
        // The queue pointer is copied into the closure, so the callback shares ownership of it and
        // does not depend on this World.
        h.updateParts = [queue = queue, id](const std::vector<std::string>& a, bool on) {
            return offlineUpdateParts(a, on, id, queue);
        };
        h.applicationSupport = sandbox / "support";
        h.temporaryRoot = sandbox / "tmp";
        std::filesystem::create_directories(sandbox / "tmp");
        // Built as start-up builds it: the scenario's times and the output folder's sessions.
        const std::vector<std::string> arguments{
            "app",          "--flow-selftest",
            "--scenario",   std::string(flow_selftest_scenario::rawValue(scenario)),
            "--output-dir", options.outputDirPath,
            "--report",     options.reportPath};
        // std::get throws if parse returns anything but a DevLaunch, so a rejected argument list
        // fails the test here and not later as a strange run.
        const auto launch = std::get<DevLaunch>(DevLaunch::parse(arguments, id));
        // Comes last, since the build uses the launch options, the overrides and the filled Host.
        model = CompositionRoot::build(LaunchOptions::fromProcessArguments(arguments),
                                       launch.overrides, arguments, h);
    }

    // Only the host and the picker are passed as parts. The capture fake is already inside the
    // model as its effects.
    FlowSelfTestReport run() {
        return FlowSelfTest::run(options, *model, FlowSelfTest::Parts{host, picker});
    }

    // Runs tasks and queued work until neither has any left, since each may create work for the
    // other. The queue is drained only in a round where no task ran, and the loop ends when both
    // come up empty.
    void settle() {
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }

    // Declared first and so destroyed last, after the model and the fakes that use paths below it.
    test::Sandbox sandbox;
    FlowSelfTestOptions options;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(*this);
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    // Declared last, so it is destroyed before the queue, tasks and fakes it was built with.
    std::unique_ptr<FlowModel> model;
};

// The front application as the workspace reports it when the game has the focus.
AppWorkspace::App gameApp() { return {gamePid, std::string(DevStandInPlatform::testGameBundleId)}; }

FlowSelfTestHost::Game FakeHost::launch(const std::filesystem::path& bundle,
                                        const std::vector<std::string>& arguments) {
    EXPECT_EQ(bundle, *location);
    // Must come before the throw: the failing-launch row expects one launch and no termination.
    launches.push_back(arguments);
    if (launchFailure) throw std::runtime_error(*launchFailure);
    // A started game takes the focus, so the flow finds it in front when the recording begins.
    world_.workspace->front = gameApp();
    return Game{gamePid, bundle};
}

std::optional<std::int32_t> FakeHost::frontmostProcess() {
    const auto& front = world_.workspace->front;
    if (!front) return std::nullopt;
    return front->processID;
}

// Changes the same workspace the flow watches, so the focus really returns and a later
// frontmostProcess agrees.
void FakeHost::bringToFront(const Game& game) {
    EXPECT_EQ(game.processID, gamePid);
    world_.workspace->front = gameApp();
}

void FakeHost::bringRecorderToFront() {
    if (recorderTakesFocus) {
        world_.workspace->front =
            AppWorkspace::App{recorderPid, std::string(BuildMetadata::devBundleId)};
    }
}

// Queue time plus stalled time, in seconds. With 4,000 ms on the queue and 190,000 ms stalled it
// gives 194.
double FakeHost::nowSeconds() {
    return static_cast<double>(world_.queue->now().count() + stalledMs_) / 1000;
}

// This is what drives the whole run: the queue's time advances nowhere else in these tests. The
// model and capture therefore make progress while the runner waits.
void FakeHost::sleep(std::chrono::milliseconds duration) {
    // Checked on each sleep, so the run reaches the recording normally and stalls from then on.
    // The queue is not touched here, so nothing already scheduled on it can fire.
    if (stallOnceRecording && world_.model->flow().stage() == FlowStage::recording) {
        stalledMs_ += duration.count();
        return;
    }
    // Small steps let tasks and follow-up work run near their due time instead of all at the end
    // of a long sleep. A sleep of 25 ms advances by 10, 10 and 5.
    for (auto left = duration; left > 0ms; left -= 10ms) {
        world_.queue->advance(std::min(left, 10ms));
        world_.settle();
        // Looked at after the step's work has settled, so the focus changes at the first step at
        // or past the chosen time. The reset makes it happen once; otherwise the keeper would
        // fight a new loss at each step.
        if (stealFocusAtMs && world_.queue->now().count() >= *stealFocusAtMs) {
            stealFocusAtMs.reset();
            world_.workspace->front = AppWorkspace::App{5151, "org.example.other"};
        }
    }
}

// Turns stages into the raw strings the report stores, so a whole walk can be compared at once.
std::vector<std::string> names(std::initializer_list<FlowStage> stages) {
    std::vector<std::string> out;
    for (const FlowStage stage : stages) out.emplace_back(flow_stage::rawValue(stage));
    return out;
}

// Every scenario that the runner finishes on its own, in a desktop that behaves: the right
// stop, the stages walked, the picker facts, the file, its manifest and tracks, no error.
TEST(FlowSelfTest, ScenariosPassInABehavingDesktop) {
    // The seconds bound the recorded time, which leaves out the pauses. The call list shows
    // whether a break was resumed or ended the recording.
    struct Row {
        FlowSelfTestScenario scenario;
        std::string stopReason;
        double minRecordedSeconds;
        double maxRecordedSeconds;
        std::vector<std::string> captureCalls;
    };
    // The limits allow up to half a second over, except for maxlength, whose recording must be
    // exactly 12 s. In pausebudget no resume comes before the stop, because the pause itself runs
    // out.
    const std::vector<Row> rows = {
        {FlowSelfTestScenario::basic,
         "grace_expired",
         20,
         20.5,
         {"start", "pause", "resume", "stop"}},
        {FlowSelfTestScenario::maxlength, "grace_expired", 12, 12, {"start", "stop"}},
        {FlowSelfTestScenario::pausebudget, "pause_timeout", 4, 4.5, {"start", "pause", "stop"}},
        {FlowSelfTestScenario::focus,
         "grace_expired",
         12,
         12.5,
         {"start", "pause", "resume", "stop"}},
        {FlowSelfTestScenario::window, "grace_expired", 28, 28.5, {"start", "stop"}},
    };
    using S = FlowStage;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(flow_selftest_scenario::rawValue(row.scenario)));
        // A new World for each row, so counters, the clock and the files of one scenario cannot
        // leak into the next.
        World w(row.scenario);
        const FlowSelfTestReport r = w.run();
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        EXPECT_EQ(r.scenario, flow_selftest_scenario::rawValue(row.scenario));
        EXPECT_EQ(r.stopReason, row.stopReason);
        EXPECT_EQ(r.expectedStopReason, row.stopReason);
        EXPECT_GE(r.summaryDurationSeconds, row.minRecordedSeconds);
        EXPECT_LE(r.summaryDurationSeconds, row.maxRecordedSeconds);
        EXPECT_EQ(w.capture->calls, row.captureCalls);
        // The last entry is where the dismissal of the summary led.
        EXPECT_EQ(r.stages,
                  names({S::accessCode, S::briefing, S::chooseGame, S::ready, S::countdown,
                         S::starting, S::recording, S::stopping, S::summary, S::accessCode}));
        EXPECT_EQ(r.pickerCount, 1);
        EXPECT_TRUE(r.pickerContainsGame);
        EXPECT_TRUE(r.pickerPreselectedGame);
        EXPECT_FALSE(r.pickerContainsRecorder);
        EXPECT_EQ(w.picker->refreshes, 1);
        EXPECT_EQ(std::filesystem::path(r.filePath).filename(), "recording.mp4");
        // The size FakeCapture puts into the clip and the manifest, not that of real media.
        EXPECT_EQ(r.fileBytes, 4'096);
        EXPECT_EQ(r.manifestStatus, "completed");
        EXPECT_EQ(r.manifestEndReason, "grace_expired");
        EXPECT_EQ(r.tracks.size(), 3u);
        EXPECT_TRUE(std::filesystem::path(r.filePath)
                        .string()
                        .starts_with(w.options.outputDirPath + "/sessions"))
            << "the recordings go below the output folder";
        EXPECT_EQ(w.host->terminations, 1);
        // The window scenario alone starts the game with an argument; the others pass an empty
        // list.
        EXPECT_EQ(
            w.host->launches,
            (std::vector<std::vector<std::string>>{row.scenario == FlowSelfTestScenario::window
                                                       ? std::vector<std::string>{"--wander"}
                                                       : std::vector<std::string>{}}));
        EXPECT_EQ(r.focusRestores, 0) << "the game kept the focus outside the breaks";
        // The run also covers the code, the picker and the countdown, so it must last longer than
        // the recording.
        EXPECT_GT(r.wallSeconds, row.minRecordedSeconds);
    }
}

// Follows the seven moves through the host and checks the measured sizes, the frames seen and the
// parked pointer.
TEST(FlowSelfTest, WindowScenarioMeasuresParksAndFollowsEveryMove) {
    World w(FlowSelfTestScenario::window);
    const FlowSelfTestReport r = w.run();
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    // 640 x 480 points on a display of scale 2.
    EXPECT_EQ(r.windowPixelWidth, 1'280);
    EXPECT_EQ(r.windowPixelHeight, 960);
    EXPECT_EQ(r.displayPixelWidth, 3'840);
    EXPECT_EQ(r.displayPixelHeight, 2'160);
    // Computed with the same policy instead of fixed numbers, so a change of the encoding rule
    // does not break this test.
    const auto encoded = RecordingPolicy::encodedSize(3'840, 2'160);
    EXPECT_EQ(r.expectedVideoWidth, encoded.width);
    EXPECT_EQ(r.expectedVideoHeight, encoded.height);
    EXPECT_EQ(r.displayFramePoints, (std::vector<double>{0, 0, 1920, 1080}));
    // Half of the 1920 points across, and 30 points above the bottom edge at 1080.
    EXPECT_EQ(r.cursorPoint, (std::vector<double>{960, 1050}));
    EXPECT_EQ(r.windowChangesSeen, 7);
    // Eight entries for seven changes, because the starting frame comes first. The fifth is full
    // screen, and the sixth is the frame held before it.
    EXPECT_EQ(r.seenWindowFrames, (std::vector<std::vector<double>>{{100, 100, 640, 480},
                                                                    {260, 140, 800, 500},
                                                                    {260, 140, 520, 640},
                                                                    {120, 90, 1000, 560},
                                                                    {0, 0, 1920, 1080},
                                                                    {120, 90, 1000, 560},
                                                                    {500, 300, 40, 40},
                                                                    {260, 140, 700, 500}}));
    ASSERT_EQ(w.host->posted.size(), 7u);
    EXPECT_EQ(w.host->posted[3].fullScreen, 1);
    // The pointer is parked every 200 ms for the whole recording: about 28 s of it.
    EXPECT_GE(w.host->warps.size(), 130u);
    // The spot is fixed for the whole run and does not follow the moving window.
    EXPECT_TRUE(std::all_of(w.host->warps.begin(), w.host->warps.end(), [](const auto& p) {
        return p == std::pair<double, double>{960, 1050};
    }));
}

TEST(FlowSelfTest, WindowMoveThatIsNotFollowedIsReportedAndTheRunGoesOn) {
    World w(FlowSelfTestScenario::window);
    // The host records this request but leaves the window alone, so the runner's wait for the new
    // frame runs out.
    w.host->ignoredMovesAt = {19'000};
    const FlowSelfTestReport r = w.run();
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "the test game window did not take the requested frame at 19000 ms"}));
    EXPECT_EQ(r.windowChangesSeen, 6);
    // The starting frame and the six moves that took effect.
    EXPECT_EQ(r.seenWindowFrames.size(), 7u);
    EXPECT_EQ(r.seenWindowFrames.back(), (std::vector<double>{260, 140, 700, 500}));
    EXPECT_EQ(w.host->posted.size(), 7u) << "the move at 22,500 ms still came";
    EXPECT_EQ(r.stopReason, "grace_expired");
}

TEST(FlowSelfTest, WindowThatCannotBeMeasuredParksNoPointer) {
    World w(FlowSelfTestScenario::window);
    // Removed before the run, so neither the first measurement nor a later move finds a window.
    w.host->gameWindow.reset();
    const FlowSelfTestReport r = w.run();
    ASSERT_GE(r.errors.size(), 1u);
    EXPECT_EQ(r.errors.front(), "cannot measure the test game window");
    // Each move then waits its 5 s in vain, until the time limit ends the recording.
    ASSERT_GE(r.errors.size(), 2u);
    // Only the start of each message is compared, since the times and the number of failed moves
    // depend on how many fit into the recording.
    for (std::size_t i = 1; i < r.errors.size(); ++i) {
        EXPECT_TRUE(r.errors[i].starts_with("the test game window did not take")) << r.errors[i];
    }
    EXPECT_TRUE(r.cursorPoint.empty());
    EXPECT_TRUE(w.host->warps.empty());
    EXPECT_EQ(r.windowPixelWidth, 0);
}

TEST(FlowSelfTest, FocusBreakWhoseFocusNeverMovesStillReturnsTheFocus) {
    World w(FlowSelfTestScenario::focus);
    w.host->recorderTakesFocus = false;
    const FlowSelfTestReport r = w.run();
    EXPECT_EQ(r.errors,
              (std::vector<std::string>{"the flow did not pause when the game lost focus"}));
    // With the game still in front there is no pause, and so no resume either; the recording goes
    // on to its normal end.
    EXPECT_EQ(w.capture->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(r.stopReason, "grace_expired");
}

TEST(FlowSelfTest, KeeperBringsTheGameBackAfterAFocusLoss) {
    World w(FlowSelfTestScenario::maxlength);
    // Well inside the recording: code, picker (2 s), countdown (1 s), then 5 s recorded.
    w.host->stealFocusAtMs = 8'000;
    const FlowSelfTestReport r = w.run();
    // Exactly one: a second would mean the loss came back or was counted twice.
    EXPECT_EQ(r.focusRestores, 1);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    // Guards the access below, since the workspace may have no front application.
    ASSERT_TRUE(w.workspace->front.has_value());
    EXPECT_EQ(w.workspace->front->processID, gamePid);
}

TEST(FlowSelfTest, HoldPlaysNothingAndFailsWithoutAStopFromOutside) {
    World w(FlowSelfTestScenario::hold);
    const FlowSelfTestReport r = w.run();
    // The run gives up waiting for a summary and names the stage it was stuck in.
    EXPECT_EQ(r.errors, (std::vector<std::string>{"no summary (stage recording)"}));
    EXPECT_EQ(w.capture->calls, (std::vector<std::string>{"start"}))
        << "the recording is left running";
    EXPECT_EQ(r.stages.back(), "recording");
    // The game is quit although the recording never ended.
    EXPECT_EQ(w.host->terminations, 1);
    EXPECT_EQ(FlowSelfTest::exitStatus(r), 1);
}

TEST(FlowSelfTest, HoldEndsWithTheQuitsInterruption) {
    World w(FlowSelfTestScenario::hold);
    // The application's quit while recording, 10 s after the start of the run.
    w.host->stealFocusAtMs.reset();
    // Fires from within the runner's sleeps once the queue reaches that time, as a quit from
    // outside would. The reference to w stays valid because run() returns before w is gone.
    w.queue->postAfter(10s, [&w] { w.model->send(flow_event::QuitRequested{}); });
    const FlowSelfTestReport r = w.run();
    // For hold this counts as the expected end, so no mismatch is reported.
    EXPECT_EQ(r.stopReason, "process_interrupted");
    EXPECT_EQ(r.errors, std::vector<std::string>{});
}

TEST(FlowSelfTest, RecordingClockThatStandsStillEndsTheRunInBoundedTime) {
    World w(FlowSelfTestScenario::basic);
    w.host->stallOnceRecording = true;
    const FlowSelfTestReport r = w.run();
    EXPECT_EQ(r.errors, (std::vector<std::string>{"the scenario's steps did not finish in time",
                                                  "no summary (stage recording)"}));
    // 2 x (25 s + 10 s) + 60 s for the steps, then the summary's 60 s, after about 4 s of
    // getting to the recording.
    EXPECT_GT(r.wallSeconds, 190);
    // The limits add up to 70 + 60 + 60 = 190 s, and with about 4 s of lead-in the run ends near
    // 194. The upper bound catches a further wait added on top.
    EXPECT_LT(r.wallSeconds, 200);
    EXPECT_EQ(w.host->terminations, 1);
}

// The fatal ends of the run: each one message, the stages so far, the game quit exactly when
// it was launched.
TEST(FlowSelfTest, FatalFailuresEndTheRunWithOneMessage) {
    // arrange changes the fakes after World is built and before run(), which works because they
    // read their fields when called.
    struct Row {
        std::string name;
        std::function<void(World&)> arrange;
        std::string message;
        int launches;
        int terminations;
    };
    const std::vector<Row> rows = {
        {"audible",
         [](World& w) {
             w.host->output = {0.4f, false};
         },
         std::string(FlowSelfTest::notSilent), 0, 0},
        {"unreadable output",
         [](World& w) {
             // An output state that cannot be read is treated like an audible one.
             w.host->output = {std::nullopt, std::nullopt};
         },
         std::string(FlowSelfTest::notSilent), 0, 0},
        {"not the DEV build", [](World& w) { w.host->location.reset(); },
         std::string(FlowSelfTest::notDev), 0, 0},
        {"launch fails", [](World& w) { w.host->launchFailure = "no such file"; },
         "cannot launch the test game: no such file", 1, 0},
        {"game not listed", [](World& w) { w.picker->listsGame = false; },
         "the test game is not in the picker", 1, 1},
        {"capture never starts", [](World& w) { w.capture->starts = false; },
         "the recording did not start (notice: none, error: none)", 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w(FlowSelfTestScenario::basic);
        row.arrange(w);
        const FlowSelfTestReport r = w.run();
        EXPECT_EQ(r.errors, std::vector<std::string>{row.message});
        // Together with the next check this pins down cleanup: a game that came up is quit once,
        // and one that never did is not.
        EXPECT_EQ(static_cast<int>(w.host->launches.size()), row.launches);
        EXPECT_EQ(w.host->terminations, row.terminations);
        // Filled in from the scenario even when the run dies before recording.
        EXPECT_EQ(r.expectedStopReason, "grace_expired");
        EXPECT_EQ(r.scenario, "basic");
        ASSERT_FALSE(r.stages.empty());
        EXPECT_EQ(r.stages.front(), "accessCode");
        EXPECT_FALSE(r.stopReason.has_value());
    }

    // Kept out of the table because the permissions must be refused before the model is built, and
    // arrange would come too late.
    World w(FlowSelfTestScenario::basic, /*permissionsGranted=*/false);
    const FlowSelfTestReport r = w.run();
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"the flow did not start on the access code (permissions?)"});
    EXPECT_EQ(r.stages, std::vector<std::string>{"permissions"});
    // The runner waits at least 5 s for the access code before it gives up.
    EXPECT_GE(r.wallSeconds, 5.0);
}

TEST(FlowSelfTest, RecorderOfferedInThePickerIsAFactNotAFailure) {
    World w(FlowSelfTestScenario::maxlength);
    w.picker->listsRecorder = true;
    const FlowSelfTestReport r = w.run();
    EXPECT_TRUE(r.pickerContainsRecorder);
    EXPECT_EQ(r.pickerCount, 2);
    // The recorder is first in the list here, so this shows that the choice is made by the rule
    // and not by position.
    EXPECT_TRUE(r.pickerPreselectedGame);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
}

TEST(FlowSelfTest, RecordingErrorsAndAMissingFileFollowTheSummary) {
    World w(FlowSelfTestScenario::maxlength);
    RecordingReport last;
    last.errors = {"microphone buffers dropped"};
    // Set before the run, so the runner finds these errors when it gathers the capture's own
    // report.
    w.model->lastReport = last;
    w.capture->sealsFile = false;
    const FlowSelfTestReport r = w.run();
    // The capture's own errors first, then the runner's checks; a clip without a file is the
    // writer's failure to the flow.
    EXPECT_EQ(r.errors,
              (std::vector<std::string>{"microphone buffers dropped",
                                        "stop reason writer_error, expected grace_expired",
                                        "no recording file"}));
    // With no file there is nothing to inspect, so the tracks and the manifest facts stay empty as
    // well.
    EXPECT_EQ(r.filePath, "");
    EXPECT_TRUE(r.tracks.empty());
    EXPECT_FALSE(r.manifestStatus.has_value());
}

TEST(FlowSelfTest, PureWindowChecks) {
    // The fields are the time, x, y, width, height and the full-screen switch; an empty switch
    // means a plain frame request.
    const WindowMove frame{3'000, 260, 140, 800, 500, std::nullopt};
    // With the switch set the four frame numbers play no part, so they are left at zero.
    const WindowMove enter{13'000, 0, 0, 0, 0, 1};
    const WindowMove leave{17'000, 0, 0, 0, 0, 0};
    const auto at = [](ScreenRect frame) {
        return std::vector<WindowCandidate>{WindowCandidate{9, gamePid, frame, 0, 1.0, true}};
    };
    // The share is one of area, so each side is scaled by the square root: sqrt(0.97) on both
    // sides covers 97 %. The other value uses 98.1 %, to stay clear of rounding at the limit.
    const double covered97 = std::sqrt(0.97);
    const double covered98 = std::sqrt(0.981);
    struct Row {
        std::string name;
        WindowMove move;
        std::vector<WindowCandidate> windows;
        bool took;
    };
    // Plain frames may be off by one point in each value, but not by 1.5. Entering needs about 98
    // % of a display covered, while leaving needs a window that no longer fills one. A window off
    // all displays therefore passes for leaving and fails for entering.
    const std::vector<Row> rows = {
        {"exact", frame, at({260, 140, 800, 500}), true},
        {"within a point", frame, at({261, 139, 801, 499}), true},
        {"1.5 points off in x", frame, at({261.5, 140, 800, 500}), false},
        {"1.5 points off in height", frame, at({260, 140, 800, 501.5}), false},
        {"no window", frame, {}, false},
        {"98 % of the display", enter, at({0, 0, 1920 * covered98, 1080 * covered98}), true},
        {"97 % of the display", enter, at({0, 0, 1920 * covered97, 1080 * covered97}), false},
        {"left full screen", leave, at({100, 100, 640, 480}), true},
        {"still full screen", leave, at({0, 0, 1920, 1080}), false},
        {"off every display, leaving", leave, at({5000, 5000, 640, 480}), true},
        {"off every display, entering", enter, at({5000, 5000, 640, 480}), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FlowSelfTest::moveTook(row.move, gamePid, row.windows, {screen}), row.took)
            << row.name;
    }

    // The largest visible window: only layer 0 and on screen count; equal areas keep order.
    const std::vector<WindowCandidate> mixed = {
        {1, gamePid, {0, 0, 100, 100}, 0, 1.0, false},
        {2, gamePid, {0, 0, 90, 90}, 3, 1.0, true},
        {3, gamePid, {10, 0, 50, 40}, 0, 1.0, true},
        {4, gamePid, {20, 0, 40, 50}, 0, 1.0, true},
    };
    // The first window is off screen and the second is on layer 3, so both drop out despite their
    // size. The last two cover 2,000 square points each, and the earlier one wins.
    EXPECT_EQ(FlowSelfTest::largestVisible(mixed), (ScreenRect{10, 0, 50, 40}));
}

TEST(FlowSelfTest, FinishWritesTheReportAndAnUnwrittenOneCannotPass) {
    test::Sandbox sandbox;
    FlowSelfTestReport report;
    report.scenario = "basic";
    const auto path = sandbox / "report.json";
    EXPECT_EQ(FlowSelfTest::finish(report, path), 0);
    // Read back from disk and decoded, so a field lost in writing or parsing shows up in the
    // comparison below.
    const auto decoded = FlowSelfTestReport::decode(JSONValue::parse(test::Sandbox::read(path)));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, report);

    report.errors = {"no summary (stage recording)"};
    // The file is written this time too; the failing status comes from the error in the report.
    EXPECT_EQ(FlowSelfTest::finish(report, path), 1);
    // Cleared so that the next status can only come from the failed write, not from the report's
    // contents.
    report.errors.clear();
    // The parent folder was never created, so the report cannot be written there.
    EXPECT_EQ(FlowSelfTest::finish(report, sandbox / "missing" / "report.json"), 1);
}

}  // namespace
}  // namespace tolvane::shell_test
