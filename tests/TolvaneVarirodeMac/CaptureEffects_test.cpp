// The capture effects over a flow model with a manual main queue, real worker threads, a
// scripted recording session and scripted platform reports: the clip folder and its manifest
// from start to finish, the delivery record and the report chain of a bound recording, the
// start failures and what they leave on disk, the stop that finds nothing, and the automatic
// stops.

#include "TolvaneVarirodeMac/Effects/CaptureEffects.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ShellFakes.hpp"
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev = flow_event;
using S = FlowStage;

// A latch a worker waits on while the test holds it closed.
class Gate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        // Closing holds back only callers that reach pass() from now on; a worker already through
        // is not affected.
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // All waiters are woken and the gate stays open: a pass does not use it up, so later
        // callers go straight through until the next close().
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait and after each wake-up, so an open() that
        // came earlier is not missed and a spurious wake-up lets nobody through.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Open at first, so workers are held only in a test that closes the gate beforehand.
    bool open_ = true;
};

// Calls in the order they happened, whichever thread made them.
class CallLog {
public:
    std::vector<std::string> calls() const {
        // Returns a copy made under the lock, so a test can compare it while workers append. Two
        // calls may give different logs; to check several entries against each other, take one
        // copy.
        std::lock_guard lock(mutex_);
        return calls_;
    }

protected:
    void log(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The platform's side as a log of calls, in the order they happened.
class ScriptedReports final : public CaptureEffects::Reports, public CallLog {
public:
    // Set before the start. bind() logs the call before it throws, so a refused binding still
    // appears in the log.
    std::optional<PlatformError> bindError;
    // Closing it holds a worker inside stopped() before the call is logged, which keeps the report
    // of a stop outstanding for as long as a test needs.
    Gate stoppedGate;

    RecordingBinding bind(const GameScope& scope) override {
        log("bind " + scope.participationId);
        if (bindError) throw *bindError;
        return RecordingBinding{scope.participationId, scope.recordingContextId, false};
    }
    void started(const std::string& clipId, std::function<void()> onRefusal,
                 std::stop_token) override {
        {
            std::lock_guard lock(mutex_);
            // Kept in the order of the started() calls, which gives refuse() its index. It is
            // stored before the call is logged, so a test that has seen "started" in the log can
            // count on the callback being there.
            refusals_.push_back(std::move(onRefusal));
        }
        log("started " + clipId);
    }
    void stopped(bool finalized, std::stop_token) override {
        stoppedGate.pass();
        log(finalized ? "stopped finalized" : "stopped unfinalized");
    }
    // The callback is copied under the lock and run after the lock is released, so it may lead
    // back into this object without a deadlock. An index with no started clip throws
    // std::out_of_range.
    void refuse(std::size_t index) {
        std::function<void()> refusal;
        {
            std::lock_guard lock(mutex_);
            refusal = refusals_.at(index);
        }
        refusal();
    }

private:
    // Guards refusals_ alone; the log has a mutex of its own in CallLog. started() lets go of this
    // one before it logs, so it never holds both.
    std::mutex mutex_;
    std::vector<std::function<void()>> refusals_;
};

// A recording session that writes a small "recording.mp4" and reports what the test says.
class ScriptedSession final : public CaptureEffects::Session, public CallLog {
public:
    explicit ScriptedSession(CaptureEffects::SessionRequest request)
        : request(std::move(request)) {}

    CaptureEffects::SessionRequest request;
    std::function<void(ScriptedSession&)> onStart;  // may throw
    std::function<void(ScriptedSession&)> onStop;
    // stop() returns this as it stands after onStop has run, so a test can replace it at any time
    // before the stop.
    RecordingReport report;
    // Both handlers are public so that a test can raise them as a capture thread would. They are
    // empty until setHandlers() has run, and calling an empty std::function throws.
    std::function<void(StopReason)> autoStop;
    std::function<void(std::int64_t)> firstFrame;

    void setHandlers(std::function<void(StopReason)> a,
                     std::function<void(std::int64_t)> f) override {
        autoStop = std::move(a);
        firstFrame = std::move(f);
    }
    void start() override {
        // Logged before the hook, so a start that throws is still on record.
        log("start");
        if (onStart) onStart(*this);
    }
    void pause(std::int64_t ns) override { log("pause " + std::to_string(ns)); }
    void resume(std::int64_t ns) override { log("resume " + std::to_string(ns)); }
    void seal(std::int64_t ns) override { log("seal " + std::to_string(ns)); }
    RecordingReport stop(std::int64_t ns) override {
        log("stop " + std::to_string(ns));
        if (onStop) onStop(*this);
        return report;
    }

    // The file as a finished recording would leave it.
    void writeFile() const { std::ofstream(request.outputURL) << "movie bytes"; }
    // A report that passes the finishing checks. 11 is the length of the "movie bytes" that
    // writeFile() leaves in the file, and 300 frames over 10 s make 30 a second. Two audio tracks
    // are the default because a real platform's recording with one is not accepted as finalized.
    static RecordingReport cleanReport(const fs::path& file, std::int64_t audioTracks = 2) {
        RecordingReport r;
        r.outputPath = file.string();
        r.fileBytes = 11;
        r.videoFramesAppended = 300;
        r.timelineSeconds = 10;
        r.audioTrackCount = audioTracks;
        return r;
    }
};

struct Rig {
    // `real`: the platform counts as the real one (binding, delivery record, reports).
    explicit Rig(bool real, SessionParameters session = flow_test::readySession()) {
        // Left null otherwise. reportsOf then returns null, and it is this null that makes the
        // capture treat the platform as built in; isDev is true in both cases.
        if (real) reports = std::make_shared<ScriptedReports>();
        CaptureEffects::Parts parts;
        // The factory captures `this`, so a Rig must not be moved. The session is kept here as
        // well as returned, so tests can still read its log after the capture is done with it; the
        // lock covers workers and the test thread reaching for the list together.
        parts.makeSession = [this](const CaptureEffects::SessionRequest& request) {
            auto made = std::make_shared<ScriptedSession>(request);
            made->report = ScriptedSession::cleanReport(request.outputURL);
            // The file is written before startScript runs, so a script that throws leaves a
            // recording file behind unless it deletes it first. startScript is looked up at the
            // start, so a test may set it after building the Rig.
            made->onStart = [this](ScriptedSession& s) {
                s.writeFile();
                if (startScript) startScript(s);
            };
            std::lock_guard lock(mutex);
            sessions.push_back(made);
            return made;
        };
        parts.reportsOf = [this](FlowModel&) -> std::shared_ptr<CaptureEffects::Reports> {
            return reports;
        };
        capture = std::make_shared<CaptureEffects>(std::move(parts));

        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.store.emplace(sandbox / "Sessions");
        s.clips = std::make_shared<MacClipStore>(*s.store, std::make_shared<QueueClock>(queue),
                                                 std::nullopt);
        s.platform = std::make_shared<OneSessionPlatform>(std::move(session));
        s.clock = std::make_shared<QueueClock>(queue);
        s.queue = queue;
        s.tasks = tasks;
        s.permissions = permissions;
        s.workspace = workspace;
        ComposedShellEffects::Parts effects;
        effects.capture = capture;
        s.effects = std::make_shared<ComposedShellEffects>(std::move(effects));
        model = std::make_unique<FlowModel>(std::move(s), permissions->state, 0);
    }
    // The model holds a share of the task runner, so it has to go first for the next reset to
    // destroy the runner. Both go in the body because the sessions, their mutex and the reports
    // are members: they are still alive here while the workers finish.
    ~Rig() {
        model.reset();
        tasks.reset();  // joins the workers before the sandbox goes
    }

    // Runs the main queue until `done` holds; the workers run on their own meanwhile.
    bool pumpUntil(const std::function<bool()>& done) { return test::pumpUntil(*queue, done, 20s); }
    S stage() const { return model->flow().stage(); }
    // Null while fewer than i + 1 sessions have been made, so a pump condition may ask before the
    // worker has got that far.
    std::shared_ptr<ScriptedSession> session(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < sessions.size() ? sessions[i] : nullptr;
    }
    std::size_t sessionCount() {
        std::lock_guard lock(mutex);
        return sessions.size();
    }
    // Each direct subfolder of Sessions counts as one clip, and a missing Sessions folder as none.
    // The iterator promises no order, so taking the first entry makes sense only when there is a
    // single clip.
    std::vector<fs::path> clipFolders() const {
        std::vector<fs::path> folders;
        if (!fs::exists(sandbox / "Sessions")) return folders;
        for (const auto& entry : fs::directory_iterator(sandbox / "Sessions")) {
            if (entry.is_directory()) folders.push_back(entry.path());
        }
        return folders;
    }
    std::optional<SessionManifest> manifest(const fs::path& folder) const {
        return model->store()->manifest(folder);
    }

    // Access code to recording: the game chosen is in front, the start succeeds.
    void record() {
        // Has to be in place before the start: a recording whose game is not in front gets paused,
        // as the first test shows by clearing `front`.
        workspace->front = AppWorkspace::App{game.processID, game.bundleId};
        model->send(ev::CodeSubmitted{"ABC123"});
        ASSERT_TRUE(pumpUntil([&] { return stage() == S::briefing; }));
        model->send(ev::BriefingAccepted{});
        model->send(ev::GameChosen{game});
        model->send(ev::StartPressed{});
        // Waits for the start to end either way, not for success, so the failure tests can use it
        // too. Each caller checks the stage for itself, also because a failed ASSERT returns from
        // this function alone.
        ASSERT_TRUE(pumpUntil([&] { return stage() != S::starting && stage() != S::countdown; }))
            << static_cast<int>(stage());
    }

    test::Sandbox sandbox;
    // The test's own process id stands for the game, as that process is certain to be running; the
    // failure test replaces it to get a dead one.
    GameChoice game{static_cast<std::int32_t>(::getpid()), "org.example.game", "Example", {}};
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadTaskRunner> tasks = std::make_shared<ThreadTaskRunner>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<ScriptedReports> reports;
    std::shared_ptr<CaptureEffects> capture;
    std::unique_ptr<FlowModel> model;
    // Runs on the worker inside start(), so whatever it shares with the test thread needs
    // synchronising, like the atomic and the gate in the stop-during-start test.
    std::function<void(ScriptedSession&)> startScript;
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedSession>> sessions;
};

TEST(CaptureEffects, BoundRecordingFromFolderToFinishedManifestAndReports) {
    Rig rig(true);
    rig.record();
    ASSERT_EQ(rig.stage(), S::recording);
    ASSERT_TRUE(rig.capture->isRecording());

    const auto folders = rig.clipFolders();
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = folders[0];
    const std::string id = folder.filename().string();
    EXPECT_TRUE(RecordingStore::isSessionFolderName(id));
    auto started = rig.manifest(folder);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, "recording");
    EXPECT_EQ(started->participationId, "part-1");
    EXPECT_EQ(started->recordingContextId, std::optional<std::string>("rc-1"));
    EXPECT_EQ(started->fileName, "recording.mp4");
    EXPECT_TRUE(fs::exists(folder / "delivery.json")) << "a bound clip has its delivery record";

    const auto session = rig.session(0);
    EXPECT_EQ(session->request.outputURL, folder / "recording.mp4");
    EXPECT_EQ(session->request.pid, rig.game.processID);
    EXPECT_EQ(session->request.bundleId, rig.game.bundleId);
    const auto plan = flow_test::readySession().plan(0);
    // The plan gives its stop time in milliseconds and the session takes nanoseconds, hence the
    // factor.
    EXPECT_EQ(session->request.maximumDurationNs, plan.stopAtMs * 1'000'000);
    EXPECT_EQ(rig.workspace->activated, std::vector<std::int32_t>{rig.game.processID});
    // "started" is reported from a worker and may come after the recording stage is reached, so
    // the log is compared only once both entries are in. The report names the clip by the wire
    // form of its folder name, not by the folder name itself.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.reports->calls().size() == 2; }));
    EXPECT_EQ(rig.reports->calls(),
              (std::vector<std::string>{"bind part-1", "started " + *RecordingStore::wireID(id)}));

    // The first frame's time is rounded up to whole milliseconds.
    session->firstFrame(rig.queue->now().count() * 1'000'000 - 999'999);
    // The time passed in lies 999,999 ns before the current millisecond. At 5 ms it would be
    // 4,000,001 ns, which is 5 ms rounded up but 4 ms cut off. The event reaches the flow only on
    // this queue turn.
    rig.queue->runUntilIdle();
    ASSERT_TRUE(rig.model->flow().timeline());
    EXPECT_NE(rig.model->flow().timeline()->phase(), RecordingPhase::idle);

    // The game loses the front: the ticker's focus event pauses at its own time.
    rig.workspace->front.reset();
    // Time stands still between calls to advance(), so the value read right after this one is
    // exactly the time the pause has to carry; the resume below works the same way.
    rig.queue->advance(250ms);
    const std::int64_t pausedAt = rig.queue->now().count();
    rig.workspace->front = AppWorkspace::App{rig.game.processID, rig.game.bundleId};
    rig.queue->advance(250ms);
    const std::int64_t resumedAt = rig.queue->now().count();

    rig.model->send(ev::StopConfirmed{});
    const std::int64_t stoppedAt = rig.queue->now().count();
    // The seal happens in the effect itself, before any work runs.
    EXPECT_EQ(session->calls().back(), "seal " + std::to_string(stoppedAt * 1'000'000));
    // The capture gives up the recording as soon as it is sealed, while the session's stop and the
    // final manifest are still to come.
    EXPECT_FALSE(rig.capture->isRecording());
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::summary; }));
    // Seal and stop carry the same time: the worker passes on the moment of the confirmation, not
    // the later one at which it got to the file. The ticks while the game stayed in front add no
    // further pause or resume.
    EXPECT_EQ(session->calls(),
              (std::vector<std::string>{"start", "pause " + std::to_string(pausedAt * 1'000'000),
                                        "resume " + std::to_string(resumedAt * 1'000'000),
                                        "seal " + std::to_string(stoppedAt * 1'000'000),
                                        "stop " + std::to_string(stoppedAt * 1'000'000)}));

    const auto finished = rig.manifest(folder);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, "completed");
    EXPECT_EQ(finished->endReason, std::optional<std::string>("user_stop"));
    EXPECT_EQ(finished->recorderFinalized, std::optional<bool>(true));
    EXPECT_EQ(finished->pauseCount, std::optional<std::int64_t>(1));
    EXPECT_EQ(finished->recordingContextId, std::optional<std::string>("rc-1"));
    ASSERT_TRUE(rig.model->lastReport);
    EXPECT_TRUE(rig.model->lastReport->fileErrors.empty());
    ASSERT_TRUE(rig.model->flow().summary());
    EXPECT_EQ(rig.model->flow().summary()->filePath, (folder / "recording.mp4").string());
    // The stopped report was in the chain before the flow heard of the stop.
    ASSERT_TRUE(rig.model->captureEvents);
    // The reports run on a worker and the summary does not wait for them. Without this wait the
    // last entry could still be the "started" one.
    rig.model->captureEvents->wait();
    EXPECT_EQ(rig.reports->calls().back(), "stopped finalized");
}

TEST(CaptureEffects, BuiltInPlatformGetsNoBindingRecordOrReports) {
    Rig rig(false);
    rig.record();
    ASSERT_EQ(rig.stage(), S::recording);
    const fs::path folder = rig.clipFolders().at(0);
    EXPECT_FALSE(fs::exists(folder / "delivery.json"));
    EXPECT_EQ(rig.manifest(folder)->recordingContextId, std::nullopt);
    EXPECT_FALSE(rig.model->captureEvents) << "no report is made";

    // Without a real platform no audio track is required: a file with none still completes.
    rig.session(0)->report = ScriptedSession::cleanReport(folder / "recording.mp4", 0);
    rig.model->send(ev::StopConfirmed{});
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::summary; }));
    EXPECT_EQ(rig.manifest(folder)->status, "completed");
    // Still empty after the stop, so the stopped report is left out just like the started one.
    EXPECT_FALSE(rig.model->captureEvents);
}

TEST(CaptureEffects, StopOutcomesOfUnverifiedAndUnsavedRecordings) {
    struct Row {
        const char* name;
        std::int64_t audioTracks;
        bool removeFolder;  // the manifest cannot be written at the stop
        std::vector<std::string> fileErrors;
        std::string report;
    };
    const std::vector<Row> rows = {
        {"one audio track", 1, false, {CaptureEffects::notFinalizedText}, "stopped unfinalized"},
        {"manifest unsaved", 2, true, {CaptureEffects::manifestUnsavedText}, "stopped unfinalized"},
    };
    for (const Row& row : rows) {
        Rig rig(true);
        rig.record();
        ASSERT_EQ(rig.stage(), S::recording) << row.name;
        const fs::path folder = rig.clipFolders().at(0);
        auto session = rig.session(0);
        // Replaced while the recording runs, before anything reads it; the session hands it over
        // when it is stopped.
        session->report = ScriptedSession::cleanReport(folder / "recording.mp4", row.audioTracks);
        // The hook runs before stop() returns its report, so by the time the final manifest is due
        // its folder is gone and the write fails.
        if (row.removeFolder)
            session->onStop = [folder](ScriptedSession&) { fs::remove_all(folder); };
        rig.model->send(ev::StopConfirmed{});
        // Neither failure keeps the flow from its summary; they show in the file errors, the
        // cleanup flag and the report to the platform.
        ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::summary; })) << row.name;
        ASSERT_TRUE(rig.model->lastReport) << row.name;
        EXPECT_EQ(rig.model->lastReport->fileErrors, row.fileErrors) << row.name;
        // Only the lost manifest raises this flag. A file with one audio track is unverified, but
        // its manifest could still be written.
        EXPECT_EQ(rig.model->mediaCleanupFailed(), row.removeFolder) << row.name;
        rig.model->captureEvents->wait();
        EXPECT_EQ(rig.reports->calls().back(), row.report) << row.name;
        if (!row.removeFolder) {
            // The other row has no folder left to read a manifest from. A file that failed its
            // check is marked "interrupted", not "completed".
            EXPECT_EQ(rig.manifest(folder)->status, "interrupted") << row.name;
        }
    }
}

TEST(CaptureEffects, StartFailuresAndWhatTheyLeaveBehind) {
    struct Row {
        const char* name;
        bool real;
        bool bindFails;
        std::function<void(ScriptedSession&)> start;  // after the file was written
        bool deadGame;
        std::string lastError;
        std::optional<FlowNotice> banner;
        std::size_t foldersLeft;
    };
    // The Rig has already written the file when a script runs, so deleting it plays a session that
    // failed before making one.
    const auto removeFile = [](ScriptedSession& s) { fs::remove(s.request.outputURL); };
    // A folder survives only where a real platform's start failed with the file already made. The
    // built-in platform loses its folder even then, and it alone keeps the error's own text; the
    // real one gets the fixed startFailedText whatever was thrown.
    const std::vector<Row> rows = {
        {"binding refused", true, true, nullptr, false, CaptureEffects::startFailedText,
         flow_notice::StartFailed{}, 0},
        {"binding refused, game gone", true, true, nullptr, true, CaptureEffects::startFailedText,
         flow_notice::GameGone{}, 0},
        {"too little space", true, false,
         [&](ScriptedSession& s) {
             // The game is dead in this row too, yet the banner names the space: that error takes
             // precedence over the missing process.
             removeFile(s);
             throw MacRecordingSession::SessionError::notEnoughSpace;
         },
         true, CaptureEffects::startFailedText, flow_notice::NotEnoughSpace{}, 0},
        {"window gone", true, false,
         [&](ScriptedSession& s) {
             // The game's process is alive here, so the GameGone banner comes from the
             // staleSelection code alone.
             removeFile(s);
             throw CaptureError(CaptureError::Code::staleSelection, 1);
         },
         false, CaptureEffects::startFailedText, flow_notice::GameGone{}, 0},
        {"file already made, real platform", true, false,
         [](ScriptedSession&) { throw CaptureError(CaptureError::Code::noWindow, 1); }, false,
         CaptureEffects::startFailedText, flow_notice::StartFailed{}, 1},
        {"file already made, built-in platform", false, false,
         [](ScriptedSession&) { throw std::runtime_error("stream refused"); }, false,
         "stream refused", flow_notice::StartFailed{}, 0},
    };
    for (const Row& row : rows) {
        Rig rig(row.real);
        // bindFails belongs with `real` only: on the built-in platform `reports` is null and this
        // line would dereference it.
        if (row.bindFails) rig.reports->bindError = PlatformError::sessionEnded();
        rig.startScript = row.start;
        // A leftover from an earlier attempt, so the check below shows that the new failure
        // replaces it.
        rig.model->lastStartError = "earlier";
        // Fits the 32-bit id but lies far above the process ids macOS hands out, so no such
        // process is found.
        if (row.deadGame) rig.game.processID = 0x7ffffff0;
        rig.record();
        EXPECT_NE(rig.stage(), S::recording) << row.name;
        EXPECT_EQ(rig.model->lastStartError, std::optional<std::string>(row.lastError)) << row.name;
        EXPECT_EQ(rig.model->flow().banner(), row.banner) << row.name;
        EXPECT_FALSE(rig.capture->isRecording()) << row.name;
        const auto folders = rig.clipFolders();
        ASSERT_EQ(folders.size(), row.foldersLeft) << row.name;
        if (!folders.empty()) {
            // Nothing finished this clip, so its manifest still says what the start wrote into it.
            EXPECT_EQ(rig.manifest(folders[0])->status, "recording") << row.name;
        }
        if (rig.reports) {
            // rfind with position 0 tests for a prefix: "bind part-1" gives npos and passes, while
            // any "started ..." gives 0 and fails.
            for (const auto& call : rig.reports->calls())
                EXPECT_EQ(call.rfind("started", 0), std::string::npos) << row.name;
        }
    }
}

TEST(CaptureEffects, StopDuringTheStartLeavesNoRecordingRunning) {
    // A stop that finds no recording answers with an empty clip at once. One that comes while
    // a start is under way leaves that start no owner: once up, its session is stopped, its
    // folder removed and the start fails, so no recording runs on unseen.
    Rig rig(true);
    Gate holdStart;
    holdStart.close();
    // A failed ASSERT returns early and would skip the open() further down. The guard is declared
    // after the Rig, so it opens the gate before the Rig's destructor joins the workers.
    struct Opener {
        Gate& gate;
        ~Opener() { gate.open(); }  // never leave the worker waiting at teardown
    } opener{holdStart};
    std::atomic<bool> inStart{false};
    rig.startScript = [&](ScriptedSession&) {
        inStart = true;
        holdStart.pass();
    };
    // The steps of record() are written out because record() waits for the start to end, which the
    // closed gate prevents.
    rig.workspace->front = AppWorkspace::App{rig.game.processID, rig.game.bundleId};
    rig.model->send(ev::CodeSubmitted{"ABC123"});
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::briefing; }));
    rig.model->send(ev::BriefingAccepted{});
    rig.model->send(ev::GameChosen{rig.game});
    rig.model->send(ev::StartPressed{});
    // Once the flag is set the worker is inside start(), so the stop below is certain to fall
    // within the start and not before it.
    ASSERT_TRUE(rig.pumpUntil([&] { return inStart.load(); }));
    ASSERT_EQ(rig.stage(), S::starting);

    // Called on the effect directly, without a StopConfirmed, so the flow learns nothing of the
    // stop and its stage stays put.
    rig.capture->stopCapture(*rig.model, 5'000'000);
    EXPECT_FALSE(rig.capture->isRecording());
    EXPECT_EQ(rig.stage(), S::starting) << "the flow waits for its own start";

    holdStart.open();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::ready; }));
    EXPECT_EQ(rig.model->flow().banner(), std::optional<FlowNotice>(flow_notice::StartFailed{}));
    // The clean-up happens on a worker and may end after the flow is back at ready, so the
    // session's stop and the removal of the folder are waited for together.
    ASSERT_TRUE(rig.pumpUntil([&] {
        const auto s = rig.session(0);
        return s && s->calls().back().rfind("stop", 0) == 0 && rig.clipFolders().empty();
    }));
    EXPECT_FALSE(rig.capture->isRecording());
    for (const auto& call : rig.reports->calls())
        EXPECT_EQ(call.rfind("started", 0), std::string::npos)
            << "an abandoned start is not reported";
}

TEST(CaptureEffects, NextStartWaitsForTheStoppedReport) {
    Rig rig(true);
    rig.record();
    ASSERT_EQ(rig.stage(), S::recording);
    // Closed before the stop, so the worker is caught inside the report. The summary is still
    // reached, as the flow does not wait for that report.
    rig.reports->stoppedGate.close();
    rig.model->send(ev::StopConfirmed{});
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::summary; }));

    rig.model->continueRecording();
    ASSERT_EQ(rig.stage(), S::ready);
    rig.model->send(ev::StartPressed{});
    // The second start's binding waits for the report of the first stop.
    for (int i = 0; i < 50; ++i) {
        // 50 rounds of 2 ms give the workers at least 100 ms of real time. Pumping the queue alone
        // would show little, since a binding that did not wait would be made by a worker.
        rig.queue->runUntilIdle();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(rig.reports->calls().size(), 2u) << "bind and started of the first recording";
    EXPECT_EQ(rig.stage(), S::starting);
    rig.reports->stoppedGate.open();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::recording; }));
    // Five entries are bind and started of the first clip, its stopped, then bind and started of
    // the second. Entry 2 coming before entry 3 is the order this test is about.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.reports->calls().size() == 5; }));
    const auto calls = rig.reports->calls();
    EXPECT_EQ(calls[2], "stopped finalized");
    EXPECT_EQ(calls[3], "bind part-1");
    EXPECT_EQ(calls[4].rfind("started", 0), 0u);
}

TEST(CaptureEffects, AutomaticStopsAndRefusals) {
    struct Row {
        const char* name;
        StopReason raised;
        // Put into the scripted permissions once the recording runs, so the model's snapshot keeps
        // its earlier value until the permissions are read again.
        PermissionSnapshot now;
        PermissionSnapshot published;           // the model's snapshot afterwards
        std::optional<StopReason> flowStopped;  // how the flow stopped the recording
    };
    const PermissionSnapshot granted{true, MicrophoneState::authorized};
    const PermissionSnapshot micDenied{true, MicrophoneState::denied};
    // A stream error makes the capture read the permissions again: with the microphone denied it
    // becomes permissionRevoked, with both held it stays a stream error. Reaching the size limit
    // passes through without that reading, so the last row's snapshot still says granted.
    const std::vector<Row> rows = {
        {"stream error, microphone denied", StopReason::streamError, micDenied, micDenied,
         StopReason::permissionRevoked},
        // Put down to permissions whatever they are: with both held the flow records on.
        {"revoked, all granted", StopReason::permissionRevoked, granted, granted, std::nullopt},
        {"stream error, all granted", StopReason::streamError, granted, granted,
         StopReason::streamError},
        {"too large, microphone denied", StopReason::maxSize, micDenied, granted,
         StopReason::maxSize},
    };
    for (const Row& row : rows) {
        Rig rig(true);
        rig.record();
        ASSERT_EQ(rig.stage(), S::recording) << row.name;
        rig.permissions->state = row.now;
        // Raised on a capture thread; it reaches the flow through the main queue.
        std::thread([s = rig.session(0), reason = row.raised] { s->autoStop(reason); }).join();
        // The join guarantees that the handler has returned, so whatever it posted is already
        // queued when this runs.
        rig.queue->runUntilIdle();
        EXPECT_EQ(rig.model->snapshot(), row.published) << row.name;
        // An empty value means that the flow was not stopped.
        EXPECT_EQ(rig.model->flow().stopReason(), row.flowStopped) << row.name;
    }

    // A refusal of the running clip stops it as interrupted; one of an earlier clip is ignored.
    Rig rig(true);
    rig.record();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.reports->calls().size() == 2; }));
    rig.model->send(ev::StopConfirmed{});
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::summary; }));
    rig.model->continueRecording();
    rig.model->send(ev::StartPressed{});
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::recording; }));
    // The fifth entry is the second clip's "started", after which its refusal is stored at index
    // 1; index 0 still belongs to the first clip.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.reports->calls().size() == 5; }));
    rig.reports->refuse(0);
    // Runs what the old refusal may have posted, so a wrong stop would show in the stage checked
    // next.
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.stage(), S::recording) << "the refused clip is no longer recording";
    rig.reports->refuse(1);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.stage() == S::summary; }));
    EXPECT_EQ(rig.model->flow().summary()->stopReason, StopReason::processInterrupted);
}

}  // namespace
}  // namespace tolvane::shell_test
