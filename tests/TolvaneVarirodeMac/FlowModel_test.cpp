// The flow model over the DEV build's built-in platform, a manual main queue and its virtual
// clock: events in, one change announcement each, effects run in order and their results back
// as events; the ticker, the permission gate and the revocation watch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ShellFakes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
using S = FlowStage;
namespace ev = flow_event;

// A platform whose answers the test scripts: each call takes the next answer, a value or an
// error, and counts itself.
class ScriptedPlatform final : public VarirodePlatform {
public:
    std::deque<std::function<SessionParameters()>> answers;
    std::vector<std::string> calls;

    SessionParameters redeem(const std::string& code, std::stop_token) override {
        // The code is logged as the platform receives it, so a test can see how the flow
        // normalised what was typed.
        calls.push_back("redeem " + code);
        return next();
    }
    SessionParameters refresh(std::stop_token) override {
        calls.push_back("refresh");
        return next();
    }
    SessionParameters confirmConsent(const std::string& context,
                                     const std::set<std::string>& ticked,
                                     std::stop_token) override {
        // Logs the number of ticked items and not their names; "consent ctx-1 2" means two items
        // were ticked.
        calls.push_back("consent " + context + " " + std::to_string(ticked.size()));
        return next();
    }

private:
    SessionParameters next() {
        // A call the test did not script fails like a platform error, so it surfaces in the flow
        // instead of reading an empty deque.
        if (answers.empty()) throw PlatformError::failed();
        // Taken off the queue before it runs, because an answer may throw. Left in place, a
        // throwing answer would be served again on the next call.
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer();
    }
};

// Builds the model through the composition root with every outside part replaced by a fake or a
// manual one. The queue and its clock are driven by hand, so nothing moves until a test calls
// settle() or pass().
struct Harness {
    explicit Harness(std::vector<std::string> arguments = {"app"},
                     std::string bundleId = std::string(BuildMetadata::devBundleId),
                     bool relaunched = false) {
        CompositionRoot::Host host;
        host.bundleId = bundleId;
        // The clock reads its time from the manual queue, so timestamps and timers advance
        // together.
        host.clock = std::make_shared<QueueClock>(queue);
        host.queue = queue;
        host.tasks = tasks;
        host.permissions = permissions;
        host.workspace = workspace;
        host.effects = effects;
        // Captures the queue and the bundle id by value, since the constructor's parameters are
        // gone by the time a later call could come.
        host.updateParts = [queue = host.queue, id = bundleId](const std::vector<std::string>& a,
                                                               bool on) {
            return offlineUpdateParts(a, on, id, queue);
        };
        host.applicationSupport = sandbox / "support";
        host.temporaryRoot = sandbox / "tmp";
        std::filesystem::create_directories(sandbox / "tmp");
        // Has to be added before the arguments are parsed below, or the model would count as a
        // first launch.
        if (relaunched) arguments.push_back("--relaunched");
        model = CompositionRoot::build(LaunchOptions::fromProcessArguments(arguments),
                                       DevOverrides::gated(arguments, bundleId), arguments, host);
        // Other kinds of change are left out of the count, so send() can demand exactly one flow
        // change per event.
        model->observe([this](FlowModel::Change change) {
            if (change == FlowModel::Change::flow) ++flowChanges;
        });
    }

    // A model over `platform` instead of the one the composition root chose.
    static std::unique_ptr<Harness> over(std::shared_ptr<VarirodePlatform> platform) {
        // The constructor first builds a model through the composition root, and the one below
        // replaces it. The harness lives on the heap because observers keep its address, which
        // must stay the same when the pointer is returned.
        auto h = std::make_unique<Harness>();
        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.platform = std::move(platform);
        s.clock = std::make_shared<QueueClock>(h->queue);
        s.queue = h->queue;
        s.tasks = h->tasks;
        s.permissions = h->permissions;
        s.workspace = h->workspace;
        s.effects = h->effects;
        h->model = std::make_unique<FlowModel>(std::move(s), h->permissions->state, 3);
        // Captures the bare address and not `h`, which is a local variable that is moved out on
        // return.
        h->model->observe([raw = h.get()](FlowModel::Change change) {
            if (change == FlowModel::Change::flow) ++raw->flowChanges;
        });
        return h;
    }

    // Runs waiting work and the main queue's due tasks until neither has any.
    void settle() {
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }
    // Virtual time passes, the ticker firing as it goes; work started meanwhile is run too.
    void pass(std::chrono::milliseconds total) {
        // Moves in steps of at most 50 ms and settles after each, so results arrive close to the
        // moment their work began and not after the whole span. For example, 120 ms is passed as
        // 50, 50 and 20.
        for (auto left = total; left > 0ms; left -= 50ms) {
            queue->advance(std::min(left, 50ms));
            settle();
        }
    }
    // Sends one event and checks that it changed the flow exactly once.
    void send(const FlowEvent& event) {
        // Only changes made while send() runs are counted. Work the event starts, and the event
        // that brings its result, come later through settle().
        const int before = flowChanges;
        model->send(event);
        EXPECT_EQ(flowChanges - before, 1) << name(event);
    }
    S stage() const { return model->flow().stage(); }

    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
    // Declared after the parts it uses, so it is destroyed before them, and held by pointer so
    // that a test can replace it or destroy it early.
    std::unique_ptr<FlowModel> model;
    int flowChanges = 0;
};

// What a lister of running games offers; the screen sends the participant's pick.
std::vector<GameChoice> fakeLister() {
    // Tests pick the first entry, which carries the bundle id of the built-in platform's test
    // game. The second serves as some other running app.
    return {GameChoice{4242, std::string(DevStandInPlatform::testGameBundleId), "Tolvane Test Game",
                       std::nullopt},
            GameChoice{5151, "org.example.other", "Other", std::nullopt}};
}

TEST(FlowModel, WholeJourneyWithTheBuiltInPlatform) {
    Harness h;
    // The clip and the receipt are set up front because the fakes hand them out much later, when
    // the recording stops and when it is sent.
    h.effects->clip = flow_test::cleanClip(20'000);
    h.effects->facts = flow_test::receipt(true, true);
    ASSERT_EQ(h.stage(), S::accessCode);
    EXPECT_EQ(h.model->stageLog(), std::vector<S>{S::accessCode});

    h.model->setCodeText("qzr-418");
    h.send(ev::CodeSubmitted{"qzr-418"});
    EXPECT_TRUE(h.model->flow().isRedeeming());
    // The redeem runs as work off the main thread and comes back as one more event.
    ASSERT_EQ(h.tasks->pending(), 1u);
    // Counted from here so that the check below covers the returning result alone, not the submit
    // before it.
    const int beforeResult = h.flowChanges;
    h.settle();
    EXPECT_EQ(h.flowChanges - beforeResult, 1);
    EXPECT_EQ(h.stage(), S::briefing);
    EXPECT_EQ(h.model->codeText(), "") << "leaving the access code clears the typed code";
    EXPECT_TRUE(h.model->discardOffer().empty()) << "the built-in platform offers no discard";

    h.send(ev::BriefingAccepted{});
    ASSERT_EQ(h.stage(), S::chooseGame);
    const GameChoice chosen = fakeLister().front();
    h.send(ev::GameChosen{chosen});
    ASSERT_EQ(h.stage(), S::ready);
    h.send(ev::StartPressed{});
    ASSERT_EQ(h.stage(), S::countdown);

    // Three countdown ticks from the ticker, one every fourth firing.
    h.pass(2'900ms);
    // Two of the three ticks have passed at 2.9 s, so one is left. The last is due at 3.0 s, which
    // the next 100 ms reach.
    EXPECT_EQ(h.stage(), S::countdown);
    EXPECT_EQ(h.model->flow().countdownLeft(), 1);
    // The game is put in front before the countdown ends, so the recording starts with it there.
    h.workspace->front = AppWorkspace::App{chosen.processID, chosen.bundleId};
    h.pass(100ms);
    // The built-in platform cannot verify the session: the flow goes on without it.
    EXPECT_EQ(h.stage(), S::recording);
    EXPECT_EQ(h.effects->calls, std::vector<std::string>{"startCapture"});
    EXPECT_TRUE(h.model->holdsRecordingActivity());

    // Long enough to matter: another test sees the automatic pause within 15 s when the game is
    // not in front.
    h.pass(20'000ms);
    EXPECT_EQ(h.stage(), S::recording);
    EXPECT_EQ(h.model->flow().pauseKind(), std::nullopt) << "the game stayed in front";

    h.model->setConfirmingStop(true);
    h.send(ev::StopConfirmed{});
    // Read before settle(), though settling does not move the clock. The capture must be stopped
    // with the time of the confirmation, converted below from milliseconds to nanoseconds by the
    // factor 1'000'000.
    const std::int64_t stoppedAt = h.queue->now().count();
    h.settle();
    EXPECT_EQ(h.stage(), S::summary);
    EXPECT_FALSE(h.model->confirmingStop()) << "leaving the recording hides the confirmation";
    EXPECT_FALSE(h.model->holdsRecordingActivity());
    // One switch on and one off over the whole recording, with no repeated calls in between.
    EXPECT_EQ(h.workspace->awake, (std::vector<bool>{true, false}));
    EXPECT_EQ(h.workspace->awakeReasons.at(0), "Tolvane Varirode is recording");
    ASSERT_EQ(h.effects->hostNs.size(), 1u);
    EXPECT_EQ(h.effects->hostNs[0], stoppedAt * 1'000'000);

    h.send(ev::SendPressed{});
    h.settle();
    EXPECT_EQ(h.stage(), S::notes);
    // The receipt decides the next stage. (true, true) after sending led to the notes, (false,
    // true) leads to the questionnaire and (false, false) ends the journey.
    h.send(ev::NotesSaved{flow_test::receipt(false, true)});
    EXPECT_EQ(h.stage(), S::questionnaire);
    h.send(ev::QuestionnaireSaved{flow_test::receipt(false, false)});
    EXPECT_EQ(h.stage(), S::done);
    // Typed after the feedback is finished, so only the reset on leaving the session can clear it.
    h.model->feedback().notes.comment = "typed";
    h.send(ev::DoneDismissed{});
    EXPECT_EQ(h.stage(), S::accessCode);
    EXPECT_EQ(h.model->feedback().notes.comment, "") << "no session left: feedback reset";

    EXPECT_EQ(h.effects->calls,
              (std::vector<std::string>{"startCapture", "stopCapture", "sendRecordings"}));
    // The log also holds stages the test never stops at, such as stopping and sending, because
    // settle() runs straight through them.
    EXPECT_EQ(h.model->stageLog(),
              (std::vector<S>{S::accessCode, S::briefing, S::chooseGame, S::ready, S::countdown,
                              S::starting, S::recording, S::stopping, S::summary, S::sending,
                              S::notes, S::questionnaire, S::done, S::accessCode}));
}

TEST(FlowModel, PlatformResultsComeBackAsTheirEvents) {
    auto platform = std::make_shared<ScriptedPlatform>();
    auto h = Harness::over(platform);
    const SessionParameters consenting = flow_test::needsConsent(flow_test::readySession());
    // Answers are served in call order: the redeem gets a session that needs consent, the first
    // consent goes offline and the second succeeds.
    platform->answers.push_back([&] { return consenting; });
    platform->answers.push_back([]() -> SessionParameters { throw PlatformError::offline(); });
    platform->answers.push_back([] { return flow_test::readySession(); });

    h->send(ev::CodeSubmitted{"abc-123"});
    h->settle();
    ASSERT_EQ(h->stage(), S::consent);
    h->send(ev::ConsentToggled{"terms", true});
    h->send(ev::ConsentToggled{"recording", true});
    h->send(ev::ConsentSubmitted{});
    h->settle();
    // A transport failure comes back as consentFailed, which the flow shows as its banner.
    EXPECT_EQ(h->stage(), S::consent);
    ASSERT_TRUE(h->model->flow().banner().has_value());
    ASSERT_FALSE(h->model->noticeLog().empty());
    // Submitted again without ticking anything. The call log shows two items both times, so the
    // ticks survive the failure.
    h->send(ev::ConsentSubmitted{});
    h->settle();
    EXPECT_EQ(h->stage(), S::briefing);
    // "abc-123" reaches the platform as "ABC123": upper case and without the hyphen.
    EXPECT_EQ(platform->calls,
              (std::vector<std::string>{"redeem ABC123", "consent ctx-1 2", "consent ctx-1 2"}));
}

TEST(FlowModel, LateAndOrphanedResults) {
    auto platform = std::make_shared<ScriptedPlatform>();
    {
        // A redeem answered after the participant went back is forwarded; the flow drops it.
        auto h = Harness::over(platform);
        platform->answers.push_back([] { return flow_test::readySession(); });
        h->send(ev::CodeSubmitted{"abc-123"});
        // The redeem is still waiting in the task runner, so going back is certain to come before
        // its answer.
        h->send(ev::Back{});
        const int before = h->flowChanges;
        h->settle();
        EXPECT_EQ(h->flowChanges - before, 1) << "the late result still reaches the flow";
    }
    {
        // A result whose model is gone by then is dropped without a trace.
        auto h = Harness::over(platform);
        platform->answers.push_back([] { return flow_test::readySession(); });
        h->send(ev::CodeSubmitted{"abc-123"});
        auto queue = h->queue;
        auto tasks = h->tasks;
        // The model is destroyed with the redeem still queued, so its task and its result both run
        // after the model is gone.
        h->model.reset();
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
        // Nothing runs on the dead model, and the ticker does not post again.
        queue->advance(1'000ms);
        EXPECT_EQ(queue->pendingCount(), 0u);
    }
}

TEST(FlowModel, TickerSendsFocusOnlyForTheChosenGame) {
    struct Row {
        std::optional<AppWorkspace::App> front;
        bool paused;  // an automatic pause after the game lost the front
    };
    const GameChoice game = fakeLister().front();
    // The process id and the bundle id must both match. The second row has the right process under
    // another bundle id, the third the right bundle id under another process, and in the last
    // nothing is in front; all three lead to a pause.
    const std::vector<Row> rows = {
        {AppWorkspace::App{game.processID, game.bundleId}, false},
        {AppWorkspace::App{game.processID, "org.example.other"}, true},
        {AppWorkspace::App{5151, game.bundleId}, true},
        {std::nullopt, true},
    };
    for (const auto& row : rows) {
        Harness h;
        h.send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
        h.settle();
        h.send(ev::BriefingAccepted{});
        h.send(ev::GameChosen{game});
        // Each row starts with the game in front, so a pause can only come from the change made
        // after recording began.
        h.workspace->front = AppWorkspace::App{game.processID, game.bundleId};
        h.send(ev::StartPressed{});
        // Covers the 3 s countdown with half a second to spare for the start of the recording.
        h.pass(3'500ms);
        ASSERT_EQ(h.stage(), S::recording);
        h.workspace->front = row.front;
        h.pass(15'000ms);
        EXPECT_EQ(h.model->flow().pauseKind().has_value(), row.paused)
            << (row.front ? row.front->bundleId : "nothing in front");
        EXPECT_EQ(h.workspace->awake, std::vector<bool>{true}) << "a pause keeps the display awake";
    }
}

TEST(FlowModel, PermissionGateAdvancesProbesAndRelaunches) {
    {
        // Screen recording missing: the flow starts on the gate; a forced refresh probes at
        // once, and a fresh process that sees it relaunches with the carried arguments.
        Harness h({"app", "--local-platform=8123"});
        h.permissions->state = {false, MicrophoneState::authorized};
        // The harness was built with the permissions as they were before, so both the model's
        // snapshot and the flow have to be told of the new state.
        h.model->setSnapshot(h.permissions->state);
        h.model->send(ev::Permissions{h.permissions->state});
        ASSERT_EQ(h.stage(), S::permissions);
        h.permissions->freshSees = true;
        h.model->refresh(true);
        // Set at once, before the probe's work has run, which is how the second request is turned
        // away.
        EXPECT_TRUE(h.model->probing());
        h.model->refresh(true);  // no second probe while one runs
        h.settle();
        EXPECT_EQ(h.permissions->probes, 1);
        EXPECT_EQ(h.model->lastFresh(), true);
        ASSERT_EQ(h.permissions->relaunches.size(), 1u);
        // The program name is not carried over. The storage port comes along although this test
        // passed only the platform port.
        EXPECT_EQ(h.permissions->relaunches[0],
                  (std::vector<std::string>{"--local-platform=8123", "--storage-port=9000"}));
    }
    {
        // Already relaunched: it waits, probing at most every 3 s.
        Harness h({"app"}, std::string(BuildMetadata::devBundleId), true);
        h.permissions->state = {false, MicrophoneState::authorized};
        h.model->send(ev::Permissions{h.permissions->state});
        // The fresh process would see the grant, which made the first launch above relaunch. Here
        // it must not, or the app could go on restarting itself.
        h.permissions->freshSees = true;
        // Seven unforced refreshes, one a second from 0 to 6 s. Those that come less than 3 s
        // after a probe start no new one.
        for (int second = 0; second < 7; ++second) {
            h.model->refresh(false);
            h.settle();
            h.pass(1'000ms);
        }
        EXPECT_TRUE(h.permissions->relaunches.empty());
        EXPECT_EQ(h.permissions->probes, 3);  // at 0 s, 3 s and 6 s
        // Once the system grants it, the gate lets the flow go on.
        h.permissions->state = {true, MicrophoneState::authorized};
        // An unforced refresh is enough, as it reads the state itself and passes the grant on to
        // the flow.
        h.model->refresh(false);
        EXPECT_EQ(h.stage(), S::accessCode);
    }
    {
        // Microphone denied: the gate stays and never probes.
        Harness h;
        // Screen recording is missing here too, as in the cases that do probe, so the denied
        // microphone is what holds the probe back, even for a forced refresh.
        h.permissions->state = {false, MicrophoneState::denied};
        h.model->send(ev::Permissions{h.permissions->state});
        h.model->refresh(true);
        h.settle();
        EXPECT_EQ(h.permissions->probes, 0);
        EXPECT_EQ(h.stage(), S::permissions);
    }
}

TEST(FlowModel, RevocationDuringRecordingIsNoticedByTheWatch) {
    Harness h;
    const GameChoice game = fakeLister().front();
    h.workspace->front = AppWorkspace::App{game.processID, game.bundleId};
    h.effects->clip = flow_test::cleanClip(5'000);
    h.send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
    h.settle();
    h.send(ev::BriefingAccepted{});
    h.send(ev::GameChosen{game});
    h.send(ev::StartPressed{});
    h.pass(3'500ms);
    ASSERT_EQ(h.stage(), S::recording);

    // The root screen refreshes once a second; the watch reads every 2 s while recording.
    h.permissions->state = {false, MicrophoneState::authorized};
    // Taken after the start so that only reads made by the watch count.
    const int readsBefore = h.permissions->reads;
    int refreshes = 0;
    // The bound of three ends the loop even if the change is never noticed, and the check below
    // then fails instead of the test hanging.
    while (h.stage() == S::recording && refreshes < 3) {
        h.pass(1'000ms);
        h.model->refresh(false);
        ++refreshes;
    }
    EXPECT_LE(refreshes, 2) << "noticed within one watch interval";
    // Up to two refreshes but one read: a refresh inside the 2 s interval does not ask the system
    // again.
    EXPECT_EQ(h.permissions->reads - readsBefore, 1);
    EXPECT_EQ(h.model->snapshot(), h.permissions->state);
    EXPECT_EQ(h.model->flow().stopReason(), StopReason::permissionRevoked);
    h.settle();
    EXPECT_EQ(h.effects->calls, (std::vector<std::string>{"startCapture", "stopCapture"}));
    // The capture is still stopped in the normal way, but the flow then goes to the permission
    // gate and not to the summary.
    EXPECT_EQ(h.stage(), S::permissions);
}

// The self-update model as a seam the test sets.
class FakeUpdate final : public UpdateSeam {
public:
    bool harness = false;
    bool blocks = false;
    State current = State::idle;
    bool handedOff = false;
    int beforeRedeem = 0;
    std::vector<std::optional<std::string>> required;

    bool isHarness() const override { return harness; }
    bool blocksAccess() const override { return blocks; }
    State state() const override { return current; }
    bool handoffComplete() const override { return handedOff; }
    // A fixed marker that a test could recognise among the arguments of a relaunch.
    std::vector<std::string> relaunchArguments() const override { return {"--update-carry"}; }
    void refresh(FlowModel&) override {}
    // Counts the calls, so a test can tell a redeem that went ahead from one that was blocked
    // before this step.
    void beforeRedeeming() override { ++beforeRedeem; }
    void require(const std::optional<std::string>& minimum, FlowModel&) override {
        required.push_back(minimum);
    }
};

TEST(FlowModel, UpdateModelGatesCodesAndQuits) {
    Harness h;
    auto update = std::make_shared<FakeUpdate>();
    h.model->setUpdater(update);
    update->blocks = true;
    // Goes through submitCode() and not the CodeSubmitted event, because the update is consulted
    // in this call before the flow hears of the code.
    h.model->submitCode("QZR418");
    EXPECT_FALSE(h.model->flow().isRedeeming()) << "a pending update blocks the code";
    h.permissions->state = {false, MicrophoneState::authorized};
    // Even a forced refresh with a missing permission does nothing while the update blocks access;
    // the single read dates from building the harness.
    h.model->refresh(true);
    EXPECT_EQ(h.permissions->reads, 1) << "only the start-up read: no permission work";

    update->blocks = false;
    h.model->submitCode("QZR418");
    EXPECT_TRUE(h.model->flow().isRedeeming());
    // One call after two attempts: the blocked submit never got as far as this step.
    EXPECT_EQ(update->beforeRedeem, 1);

    update->current = UpdateSeam::State::installing;
    // An update counts as swapping from the installing state until the handoff is complete, so the
    // flag drops below although the state is still installing.
    EXPECT_TRUE(h.model->updateIsSwapping());
    update->handedOff = true;
    EXPECT_FALSE(h.model->updateIsSwapping());
}

TEST(FlowModel, NeedsReauthenticationFollowsTheDeliveryError) {
    struct Row {
        PlatformError error;
        bool needed;
    };
    // Errors about the session or its code call for signing in again. Connection trouble, an
    // unavailable service and rate limiting do not, as the session itself may still be good.
    const std::vector<Row> rows = {
        {PlatformError::sessionEnded(), true}, {PlatformError::codeRejected(), true},
        {PlatformError::codeReplaced(), true}, {PlatformError::offline(), false},
        {PlatformError::unavailable(), false}, {PlatformError::rateLimited(), false},
    };
    for (const auto& row : rows) {
        auto platform = std::make_shared<ScriptedPlatform>();
        auto h = Harness::over(platform);
        SessionParameters session = flow_test::readySession();
        platform->answers.push_back([&] { return session; });
        h->send(ev::CodeSubmitted{"abc-123"});
        h->settle();
        h->send(ev::BriefingAccepted{});
        h->send(ev::GameChosen{fakeLister().front()});
        h->send(ev::StartPressed{});
        h->pass(3'500ms);
        ASSERT_EQ(h->stage(), S::recording);
        h->send(ev::StopConfirmed{});
        h->settle();
        ASSERT_EQ(h->stage(), S::summary);
        h->send(ev::SendPressed{});
        // The failure is sent by hand before settle(), so the real send has not yet come back with
        // a result of its own.
        h->send(ev::SendFailed{row.error});
        EXPECT_EQ(h->model->needsReauthentication(), row.needed) << row.error;
    }
}

}  // namespace
}  // namespace tolvane::shell_test
