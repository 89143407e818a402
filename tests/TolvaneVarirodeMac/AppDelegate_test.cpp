// The quit decision over a flow model on a manual main queue and its virtual clock: the bundle
// swap refuses every quit, a held game copy is released before the quit, a running recording
// gets up to 20 s to finalise, and the window's close asks the same decision.

#include "TolvaneVarirodeMac/Shell/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <memory>
#include <string>
#include <vector>

#include "OffscreenApplication.hpp"
#include "ShellFakes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneVarirodeMac/App/ApplicationWindow.hpp"
#include "TolvaneVarirodeMac/Shell/ApplicationShell.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
using Reply = AppDelegate::Reply;
namespace ev = flow_event;

// A capture that starts at once and, when `answersStop`, finishes its file 300 ms after the
// stop; otherwise the recording never finalises.
class SlowCapture final : public UnwiredShellEffects {
public:
    // Read when the stop arrives, so a test sets it before the quit; with false the flow stays in
    // its stopping stage.
    bool answersStop = true;
    int stops = 0;

    void startCapture(FlowModel& model, const GameChoice&) override {
        // Both events are posted rather than sent from inside the effect, so the flow gets them on
        // a queue turn. FirstFrame carries the virtual time at which that turn runs, not the time
        // of the start request.
        model.post([](FlowModel& m) {
            m.send(ev::CaptureStarted{});
            m.send(ev::FirstFrame{m.clock().elapsedMs()});
        });
    }
    void stopCapture(FlowModel& model, std::int64_t) override {
        // Counted before the answersStop check, so a stop request shows even when no finished clip
        // follows.
        ++stops;
        if (!answersStop) return;
        // The guard is taken now and locked only after the 300 ms. If the model is gone by then
        // the lock fails and the event is dropped, where a captured reference would dangle.
        const auto guard = model.lifetime();
        model.queue().postAfter(300ms, [guard] {
            if (const auto self = guard.lock()) (*self)->send(ev::CaptureFinished{FinishedClip{}});
        });
    }
};

// An updater in the middle of a bundle swap. Its other answers are fixed, so a test changes
// `current` alone to turn the quit decision from refusing to allowing.
class SwappingUpdate final : public UpdateSeam {
public:
    State current = State::installing;
    bool isHarness() const override { return false; }
    bool blocksAccess() const override { return true; }
    State state() const override { return current; }
    bool handoffComplete() const override { return false; }
    std::vector<std::string> relaunchArguments() const override { return {}; }
    void refresh(FlowModel&) override {}
    void beforeRedeeming() override {}
    void require(const std::optional<std::string>&, FlowModel&) override {}
};

// Members are destroyed in reverse order, so the delegate goes before the model, and both go
// before the queue, the task runner and the sandbox. The delegate's callbacks capture `this`, so a
// Harness has to stay where it was built.
struct Harness {
    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<SlowCapture> capture = std::make_shared<SlowCapture>();
    std::unique_ptr<FlowModel> model;
    std::unique_ptr<AppDelegate> delegate;

    // The game copy as the test holds it, and the releases asked for, each waiting for its
    // answer.
    bool copyHeld = false;
    // Index i is the i-th release asked for. A test gives the answer by calling the stored
    // callback itself, and can look at the delegate while that answer is still outstanding.
    std::vector<AppDelegate::ReleaseDone> releases;
    // Virtual time of each release, at the same index as in `releases`; the recording test
    // subtracts the time of the quit from it.
    std::vector<std::int64_t> releasedAtMs;
    int terminations = 0;

    Harness() {
        CompositionRoot::Host host;
        host.bundleId = std::string(BuildMetadata::devBundleId);
        // The clock reads the same manual queue that runs the work, so advancing the queue moves
        // timers and elapsedMs() together and no test has to sleep.
        host.clock = std::make_shared<QueueClock>(queue);
        host.queue = queue;
        host.tasks = tasks;
        host.permissions = std::make_shared<ScriptedPermissions>();
        host.workspace = std::make_shared<FakeWorkspace>();
        host.effects = capture;
        host.updateParts = [q = queue](const std::vector<std::string>& a, bool on) {
            return offlineUpdateParts(a, on, std::string(BuildMetadata::devBundleId), q);
        };
        host.applicationSupport = sandbox / "support";
        host.temporaryRoot = sandbox / "tmp";
        std::filesystem::create_directories(sandbox / "tmp");
        const std::vector<std::string> arguments = {"app"};
        model = CompositionRoot::build(LaunchOptions(), DevOverrides(), arguments, host);

        AppDelegate::Parts parts;
        // The delegate gets a lifetime handle, not the model, so the harness remains the owner and
        // can destroy the model under a living delegate.
        parts.model = model->lifetime();
        // Asked afresh on each call, so a test may change copyHeld after construction.
        parts.gameCopyActive = [this](FlowModel&) { return copyHeld; };
        parts.releaseForQuit = [this](FlowModel& m, AppDelegate::ReleaseDone done) {
            releasedAtMs.push_back(m.clock().elapsedMs());
            releases.push_back(std::move(done));
        };
        parts.terminate = [this] { ++terminations; };
        delegate = std::make_unique<AppDelegate>(std::move(parts));
    }

    // Tasks and queue work can each produce more of the other, so the loop ends only when one pass
    // finds neither. The || turns to the queue only when no task was waiting.
    void settle() {
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }
    // Walks the time in steps of at most 50 ms and settles after each, so a task started by a
    // timer finishes close to the time it was due. 120 ms, for example, goes as 50, 50 and 20.
    void pass(std::chrono::milliseconds total) {
        for (auto left = total; left > 0ms; left -= 50ms) {
            queue->advance(std::min(left, 50ms));
            settle();
        }
    }
    // Needs a fresh harness. The code has to be redeemed by a task before the briefing can be
    // accepted, hence the settle after the first event. A failed ASSERT leaves only this function,
    // and the calling test goes on.
    void startRecording() {
        model->send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
        settle();
        model->send(ev::BriefingAccepted{});
        model->send(ev::GameChosen{GameChoice{4242, "com.example.game", "Game", std::nullopt}});
        model->send(ev::StartPressed{});
        pass(3'500ms);
        ASSERT_EQ(model->flow().stage(), FlowStage::recording);
    }
};

TEST(AppDelegate, TheBundleSwapRefusesEveryQuit) {
    for (const bool recording : {false, true}) {
        for (const bool copyHeld : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "recording " << recording << " copy " << copyHeld);
            Harness h;
            if (recording) h.startRecording();
            h.copyHeld = copyHeld;
            const auto update = std::make_shared<SwappingUpdate>();
            h.model->setUpdater(update);
            // installing comes back after restarting to show that a change of state does not wear
            // the refusal down. The 500 ms after each request give a merely postponed quit time to
            // show in the counters.
            for (const auto state : {UpdateSeam::State::installing, UpdateSeam::State::restarting,
                                     UpdateSeam::State::installing}) {
                update->current = state;
                EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateCancel);
                h.pass(500ms);
            }
            EXPECT_EQ(h.terminations, 0);
            EXPECT_TRUE(h.releases.empty());
            // A refused quit leaves no trace: no deadline is set and the capture is not asked to
            // stop, so a running recording goes on as before.
            EXPECT_FALSE(h.delegate->quit().deadlineMs);
            EXPECT_EQ(h.capture->stops, 0);

            // Once the swap is over the same quit goes ahead.
            update->current = UpdateSeam::State::idle;
            h.delegate->requestTerminate();
            // Just one of the four combinations ends at once. A recording must first finish its
            // file and a held copy must first be released, so in the other three the count is not
            // yet 1.
            EXPECT_EQ(h.terminations == 1, !recording && !copyHeld);
        }
    }
}

TEST(AppDelegate, AHeldGameCopyIsReleasedBeforeTheQuit) {
    struct Row {
        const char* name;
        std::vector<bool> answers;  // the releases' results, in order
        int terminations;
    };
    const std::vector<Row> rows = {
        {"released", {true}, 1},
        {"refused: keeps running", {false}, 0},
        {"refused, then a new quit releases again", {false, true}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.copyHeld = true;
        for (std::size_t i = 0; i < row.answers.size(); ++i) {
            EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateLater);
            EXPECT_TRUE(h.delegate->waitingForGameCleanup());
            // A quit meanwhile waits for the same release.
            EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateLater);
            // The second request above joined the pending release: after round i there are i + 1
            // releases, one for each round and not one for each request.
            ASSERT_EQ(h.releases.size(), i + 1);
            EXPECT_EQ(h.terminations, 0);
            // The answer takes effect within this call. True ends the process; false drops the
            // quit and clears the waiting state, so the next round can ask again. The third row
            // gives false, then true, and ends with one termination.
            h.releases[i](row.answers[i]);
            EXPECT_FALSE(h.delegate->waitingForGameCleanup());
        }
        EXPECT_EQ(h.terminations, row.terminations);
        EXPECT_FALSE(h.delegate->quit().deadlineMs);
    }
}

TEST(AppDelegate, AQuitWhileRecordingWaitsForTheRecordingThenReleasesAndEnds) {
    struct Row {
        const char* name;
        bool answersStop;
        std::int64_t releaseAfterMs;  // from the quit
    };
    const std::vector<Row> rows = {
        {"the recording finalises", true, 300},
        {"it never does: 20 s at most", false, 20'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.capture->answersStop = row.answersStop;
        h.startRecording();
        // A copy held meanwhile changes nothing: the finaliser releases it once.
        h.copyHeld = true;
        const std::int64_t quitMs = h.model->clock().elapsedMs();

        // Here the reply is cancel, not later: the delegate polls for the end of the recording and
        // then calls terminate itself.
        EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateCancel);
        EXPECT_EQ(h.delegate->quit().deadlineMs, quitMs + 20'000);
        EXPECT_EQ(h.capture->stops, 1);  // quitRequested reached the flow
        EXPECT_EQ(h.model->flow().stage(), FlowStage::stopping);

        // Every quit in between is refused and starts nothing more (SIGTERM again included).
        while (h.releases.empty() && h.model->clock().elapsedMs() < quitMs + 30'000) {
            // The loop's 30 s limit lies 10 s past the deadline, so a quit that never reaches its
            // release fails the size check below instead of looping for ever.
            EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateCancel);
            h.pass(100ms);
        }
        ASSERT_EQ(h.releases.size(), 1u);
        // Polled every 100 ms: at most one poll late.
        EXPECT_GE(h.releasedAtMs[0] - quitMs, row.releaseAfterMs);
        // The 150 ms allow for one 100 ms poll and one 50 ms step of pass(). A recording that
        // finalises after 300 ms may be released 300 to 450 ms after the quit, one that never does
        // after 20,000 to 20,150 ms.
        EXPECT_LE(h.releasedAtMs[0] - quitMs, row.releaseAfterMs + 150);
        EXPECT_EQ(h.capture->stops, 1);
        EXPECT_EQ(h.terminations, 0);

        // The release's answer does not hold the quit; the process ends on a later turn.
        h.releases[0](false);
        // The same false cancels the quit in the held-copy test above; on the recording path it
        // does not.
        EXPECT_EQ(h.terminations, 0);
        h.pass(200ms);
        EXPECT_EQ(h.terminations, 1);
        EXPECT_TRUE(h.delegate->quit().canTerminate);
        EXPECT_EQ(h.releases.size(), 1u);
        // With canTerminate set, a further request goes through at once, where the requests during
        // the wait were refused.
        EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateNow);
    }
}

TEST(AppDelegate, WithoutAFlowModelTheQuitIsImmediate) {
    Harness h;
    h.copyHeld = true;
    h.model.reset();
    // Destroying the model expires the delegate's handle. The copy still counts as held, but there
    // is no model left to release it with, so the quit does not wait.
    EXPECT_EQ(h.delegate->requestTerminate(), Reply::terminateNow);
    EXPECT_EQ(h.terminations, 1);
    EXPECT_TRUE(h.releases.empty());
}

TEST(ApplicationWindow, ClosingTheWindowIsAQuitRequest) {
    // Qt needs its application object before the first QWidget is constructed.
    test_support::offscreenApplication();
    Harness h;
    std::vector<int> finished;
    ApplicationShell::Options options;
    options.refreshes = false;
    options.gameCopyActive = [](FlowModel&) { return false; };
    ApplicationShell shell(
        std::move(h.model), [&](int status) { finished.push_back(status); }, std::move(options));
    // The shell has the model from here on: events go through shell.model(), while the harness
    // goes on driving the queue and the tasks.
    h.model = nullptr;
    // The window closes only when this returns true, so a reply of terminateCancel or
    // terminateLater keeps it open. It refers to the shell, which is declared first and therefore
    // outlives it.
    ApplicationWindow window(new QWidget, [&shell] {
        return shell.requestTerminate() == AppDelegate::Reply::terminateNow;
    });
    window.show();
    EXPECT_EQ(window.activations(), 1);

    // While recording the window stays open; the process ends once the file is finished.
    FlowModel& model = shell.model();
    // The steps of startRecording() are written out here because that helper sends through
    // h.model, which is empty now.
    model.send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
    h.settle();
    model.send(ev::BriefingAccepted{});
    model.send(ev::GameChosen{GameChoice{4242, "com.example.game", "Game", std::nullopt}});
    model.send(ev::StartPressed{});
    h.pass(3'500ms);
    ASSERT_EQ(model.flow().stage(), FlowStage::recording);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(finished.empty());
    // The capture finishes 300 ms after the first close; the rest of the 500 ms covers the next
    // poll and the later turn that ends the process.
    h.pass(500ms);
    // Two refused closes lead to a single end, with status 0.
    EXPECT_EQ(finished, std::vector<int>{0});
    EXPECT_TRUE(shell.finished());

    // Idle, the close is the quit itself.
    Harness idle;
    std::vector<int> ended;
    ApplicationShell idleShell(std::move(idle.model), [&](int status) { ended.push_back(status); });
    ApplicationWindow idleWindow(new QWidget, [&idleShell] {
        return idleShell.requestTerminate() == AppDelegate::Reply::terminateNow;
    });
    idleWindow.show();
    EXPECT_TRUE(idleWindow.close());
    EXPECT_FALSE(idleWindow.isVisible());
    EXPECT_EQ(ended, std::vector<int>{0});
}

}  // namespace
}  // namespace tolvane::shell_test
