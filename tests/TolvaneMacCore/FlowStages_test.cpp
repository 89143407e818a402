// Every stage against every event: what a stage does not accept leaves the
// flow equal and returns nothing, late or unasked platform answers are
// dropped, and events in any order never issue a second outstanding request
// or lose a recording already made.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "FlowFixtures.hpp"

namespace tolvane::flow_test {
namespace {

using S = FlowStage;

// Reached with receipt(true, true). The fixtures below use the same two flags to leave notes:
// NotesSaved with receipt(false, true) lands in questionnaire, and with receipt(false, false) in
// done.
Driver atNotes() {
    Driver d = atSummary(readySession());
    d.apply(ev::SendPressed{});
    d.apply(ev::SendFinished{receipt(true, true)});
    return d;
}

// Differs from readySession() in readiness alone, which is enough for a redeemed code to land in
// holding instead of briefing.
SessionParameters stepsPending() {
    SessionParameters s = readySession();
    s.readiness = SessionReadiness::stepsPending;
    return s;
}

// One flow per stage, reached by events alone, with no banner and no
// platform request outstanding.
std::map<FlowStage, std::function<Driver()>> stageFixtures() {
    // Holds functions rather than finished drivers, so each call builds a fresh flow and one
    // test's events cannot leak into another's. The key is a claim, not a guarantee: the first
    // test checks that the flow really stands at that stage.
    return {
        {S::permissions,
         [] {
             // Losing the microphone pulls a flow that had already reached ready back to
             // permissions, so this stage is entered from further on and not only at launch.
             Driver d = atReady(readySession());
             d.apply(ev::Permissions{noMicrophone()});
             return d;
         }},
        {S::accessCode, [] { return Driver(); }},
        {S::consent, [] { return redeemed(needsConsent(readySession())); }},
        {S::guide, [] { return redeemed(onboarding()); }},
        {S::briefing, [] { return redeemed(withPackage(readySession())); }},
        {S::install,
         [] {
             // The package decides where an accepted briefing leads: with one the flow goes to
             // install, and with the plain session of the chooseGame fixture it goes to
             // chooseGame.
             Driver d = redeemed(withPackage(readySession()));
             d.apply(ev::BriefingAccepted{});
             return d;
         }},
        {S::chooseGame,
         [] {
             Driver d = redeemed(readySession());
             d.apply(ev::BriefingAccepted{});
             return d;
         }},
        {S::ready, [] { return atReady(readySession()); }},
        {S::holding, [] { return redeemed(stepsPending()); }},
        {S::countdown,
         [] {
             Driver d = atReady(readySession());
             d.apply(ev::StartPressed{});
             return d;
         }},
        {S::starting,
         [] {
             // With 0 as the second argument the press on start goes straight to starting. The
             // countdown fixture above leaves that argument at its default and stops at countdown
             // first.
             Driver d = atReady(readySession(), 0);
             d.apply(ev::StartPressed{});
             return d;
         }},
        {S::recording, [] { return atRecording(readySession()); }},
        {S::stopping,
         [] {
             Driver d = atRecording(readySession());
             d.apply(ev::StopConfirmed{}, 1000);
             return d;
         }},
        {S::summary, [] { return atSummary(readySession()); }},
        {S::sending,
         [] {
             Driver d = atSummary(readySession());
             d.apply(ev::SendPressed{});
             return d;
         }},
        {S::notes, [] { return atNotes(); }},
        {S::questionnaire,
         [] {
             // The receipt returned with the notes picks the next stage. Its second flag, still
             // true here, leads to questionnaire; the done fixture clears both.
             Driver d = atNotes();
             d.apply(ev::NotesSaved{receipt(false, true)});
             return d;
         }},
        {S::done,
         [] {
             Driver d = atNotes();
             d.apply(ev::NotesSaved{receipt(false, false)});
             return d;
         }},
    };
}

// One instance of every event, with payloads that would act if the stage
// accepted them. Guide results name an attempt the flow never handed out.
std::vector<FlowEvent> everyEvent(std::int64_t now) {
    // Because no flow handed out this attempt, the guide events that carry it must be dropped even
    // in the guide stage itself, where acting() lists only guideWatchPressed and back.
    const GuideAttempt stale{"part-1|rc-1|" + std::string(64, 'a'), -1};
    // The first test compares the kinds in this list with the size of the FlowEvent variant, so a
    // new event type needs an entry here, and one in acting() for each stage where it acts. The
    // random walk also starts its pool from this list.
    return {
        ev::Permissions{granted()},
        ev::CodeSubmitted{"ABC123"},
        ev::CodeRedeemed{readySession()},
        ev::CodeFailed{PlatformError::offline()},
        ev::SessionRefreshed{readySession()},
        ev::RefreshFailed{PlatformError::sessionEnded()},
        ev::ConsentToggled{"terms", true},
        ev::ConsentConfirmed{readySession()},
        ev::ConsentFailed{PlatformError::sessionEnded()},
        ev::SessionVerified{readySession()},
        ev::SessionVerificationFailed{PlatformError::sessionEnded()},
        ev::GuideDownloaded{stale},
        ev::GuideDownloadFailed{stale},
        ev::GuideEnded{stale},
        ev::GuidePlaybackFailed{stale},
        ev::GuideRefreshRequested{stale},
        ev::GuideTampered{stale},
        ev::GuidePaneLeft{stale},
        ev::GuideTicked{GuideTick::speakLoudly, true},
        ev::InstallSucceeded{std::nullopt},
        ev::InstallFailed{GameFailure::of(GameFailure::Kind::downloadFailed)},
        ev::GameLaunched{game(77)},
        ev::LaunchFailed{GameFailure::of(GameFailure::Kind::launchFailed)},
        ev::GameStillRunning{game(77)},
        ev::GameChosen{game(77)},
        ev::FirstFrame{now},
        ev::CaptureFailed{StartFailure::other},
        ev::GameFocus{false},
        ev::CaptureAutoStopped{StopReason::storageLow},
        ev::CaptureFinished{cleanClip(10'000)},
        ev::DeliveryCredit{1000},
        ev::SendProgress{SendProgress(50)},
        ev::SendFinished{receipt(false, false)},
        ev::SendFailed{PlatformError::offline()},
        ev::NotesSaved{receipt(false, false)},
        ev::QuestionnaireSaved{receipt(false, false)},
        ev::FeedbackRetried{receipt(false, true)},
        ev::FeedbackRefused{PlatformError::codeReplaced("x")},
        ev::RefreshRequested{},
        ev::ConsentSubmitted{},
        ev::BriefingAccepted{},
        ev::GuideWatchPressed{},
        ev::GuideWatchAgainPressed{},
        ev::GuideContinuePressed{},
        ev::InstallPressed{},
        ev::CancelInstallPressed{},
        ev::OpenGamePressed{},
        ev::GameCleanupFailed{},
        ev::Back{},
        ev::StartPressed{},
        ev::CountdownTick{},
        ev::CancelCountdown{},
        ev::CaptureStarted{},
        ev::PausePressed{},
        ev::ResumePressed{},
        ev::Tick{},
        ev::StopConfirmed{},
        ev::QuitRequested{},
        ev::SummaryDismissed{},
        ev::ContinueRecording{},
        ev::SendPressed{},
        ev::DoneDismissed{},
    };
}

// What acts in each fixture: every other event must be a no-op there. A
// clean-up failure of the game copy shows its banner on any screen.
const std::map<FlowStage, std::set<std::string_view>>& acting() {
    // Whether an event acts depends on its payload too, so the table holds only for the payloads
    // of everyEvent(). Permissions{granted()} is listed for permissions alone, yet
    // Permissions{noMicrophone()} moves a ready flow, as the first fixture shows. The names must
    // match what name(event) returns, since they are looked up as text. gameCleanupFailed is
    // absent because the test adds it for all stages.
    static const std::map<FlowStage, std::set<std::string_view>> table = {
        {S::permissions, {"permissions"}},
        {S::accessCode, {"codeSubmitted", "codeRedeemed", "codeFailed"}},
        {S::consent, {"consentToggled", "consentSubmitted", "back"}},
        {S::guide, {"guideWatchPressed", "back"}},
        {S::briefing, {"briefingAccepted", "back"}},
        {S::install, {"installPressed", "back"}},
        {S::chooseGame, {"gameChosen", "back"}},
        {S::ready, {"startPressed", "back"}},
        {S::holding, {"refreshRequested", "back"}},
        {S::countdown, {"countdownTick", "cancelCountdown"}},
        {S::starting,
         {"captureStarted", "captureFailed", "firstFrame", "captureAutoStopped", "quitRequested"}},
        {S::recording,
         {"gameFocus", "pausePressed", "tick", "stopConfirmed", "captureAutoStopped",
          "quitRequested"}},
        {S::stopping, {"captureFinished"}},
        {S::summary, {"summaryDismissed", "continueRecording", "sendPressed"}},
        {S::sending, {"sendProgress", "sendFinished", "sendFailed", "feedbackRefused"}},
        {S::notes, {"notesSaved", "feedbackRefused", "back"}},
        {S::questionnaire, {"questionnaireSaved", "feedbackRefused", "back"}},
        {S::done, {"feedbackRetried", "feedbackRefused", "back", "doneDismissed"}},
    };
    return table;
}

// Tries 62 events in each of 18 stages, 1116 pairs in all. Each pair starts from its own copy of
// the stage's flow, so the result does not depend on the order of the events.
TEST(FlowStages, EventsAStageDoesNotAcceptChangeNothing) {
    const auto fixtures = stageFixtures();
    // A std::map keeps only the first entry for a repeated key, so a stage listed twice in place
    // of another makes the size fall short here, before at() throws for the stage left out.
    ASSERT_EQ(fixtures.size(), flow_stage::allCases.size());
    {
        // Collects variant indexes rather than names, so coverage is measured against the type
        // itself. An event type added to FlowEvent without an instance in everyEvent() stops the
        // test here.
        std::set<std::size_t> kinds;
        for (const auto& e : everyEvent(0)) kinds.insert(e.index());
        ASSERT_EQ(kinds.size(), std::variant_size_v<FlowEvent>);  // every event, once
    }
    for (const FlowStage stage : flow_stage::allCases) {
        const Driver base = fixtures.at(stage)();
        // If a fixture stopped at another stage, the events would be judged by the wrong row of
        // acting(), so the test ends here and names the stage.
        ASSERT_EQ(base.flow.stage(), stage) << flow_stage::rawValue(stage);
        // A clean-up failure has to show as a change of the flow or as an effect. Starting without
        // a banner makes sure that the one it raises is a difference.
        ASSERT_EQ(base.flow.banner(), std::nullopt) << flow_stage::rawValue(stage);
        // The clock has moved on by 250 ms since the fixture was built. An ignored event must
        // still leave the flow equal, so the flow may not even note the time of an event it drops.
        const std::int64_t now = base.now + 250;
        for (const auto& event : everyEvent(now)) {
            SCOPED_TRACE(std::string(flow_stage::rawValue(stage)) + " / " +
                         std::string(name(event)));
            RecorderFlow flow = base.flow;
            const FlowEffects effects = flow.apply(event, now);
            const bool acts = acting().at(stage).count(name(event)) > 0 ||
                              std::holds_alternative<ev::GameCleanupFailed>(event);
            // Either sign is enough, since an event may change only the state or only ask the
            // platform for something. What exactly it does is not checked here.
            if (acts) {
                EXPECT_TRUE(!effects.empty() || !(flow == base.flow)) << "expected to act";
            } else {
                // Comparing the printed form instead of calling empty() puts the unwanted effects
                // themselves into the failure message.
                EXPECT_EQ(show(effects), "[]");
                EXPECT_TRUE(flow == base.flow) << "changed the flow";
            }
        }
    }
}

// Covers answers that arrive when nobody asked. 18 answers go to each of the 18 stage fixtures,
// 324 checks, and then the two halves of an install are tried with each other's answers.
TEST(FlowStages, AnswersToRequestsNotOutstandingAreIgnored) {
    auto fixtures = stageFixtures();
    // Installs under way, where the answers of the other step are not awaited.
    const auto installFixture = [](bool launching) {
        // InstallPressed leaves the install outstanding. With launching set, the install then
        // succeeds and OpenGamePressed leaves the launch outstanding instead, so the two variants
        // await different answers.
        Driver d = redeemed(withPackage(readySession()));
        d.apply(ev::BriefingAccepted{});
        d.apply(ev::InstallPressed{});
        if (launching) {
            d.apply(ev::InstallSucceeded{std::nullopt});
            d.apply(ev::OpenGamePressed{});
        }
        return d;
    };
    const SessionParameters held = readySession();
    const std::vector<PlatformError> errors = {
        PlatformError::sessionEnded(), PlatformError::upgradeRequired("9.9.9"),
        PlatformError::consentOutdated(), PlatformError::offline()};
    // The first three answers carry the plain ready session, which many fixtures already hold, so
    // applying it by mistake might go unseen. The last three carry altered sessions, which give a
    // wrongly accepted answer something to change.
    std::vector<FlowEvent> answers = {ev::SessionRefreshed{held},
                                      ev::ConsentConfirmed{held},
                                      ev::SessionVerified{held},
                                      ev::SessionRefreshed{needsConsent(held)},
                                      ev::ConsentConfirmed{withPackage(held)},
                                      ev::SessionVerified{withPackage(readySession("other"))}};
    // Four errors in three kinds of failure add 12 answers to the 6 above. The errors differ
    // because each could call for its own reaction if the flow took the answer as its own.
    for (const auto& error : errors) {
        answers.push_back(ev::RefreshFailed{error});
        answers.push_back(ev::ConsentFailed{error});
        answers.push_back(ev::SessionVerificationFailed{error});
    }

    // Works on a copy and requires both an empty effect list and an equal flow, because a dropped
    // answer may neither start something nor leave a trace. Base stays untouched and can serve the
    // next answer.
    const auto expectIgnored = [](const Driver& base, const FlowEvent& event) {
        SCOPED_TRACE(std::string(flow_stage::rawValue(base.flow.stage())) + " / " +
                     std::string(name(event)));
        RecorderFlow flow = base.flow;
        EXPECT_EQ(show(flow.apply(event, base.now + 100)), "[]");
        EXPECT_TRUE(flow == base.flow);
    };
    for (const FlowStage stage : flow_stage::allCases) {
        const Driver base = fixtures.at(stage)();
        for (const auto& answer : answers) expectIgnored(base, answer);
    }
    // With the install still running, no launch has been asked for, so neither outcome of a launch
    // may be taken.
    const Driver installingNow = installFixture(false);
    expectIgnored(installingNow, ev::GameLaunched{game()});
    expectIgnored(installingNow,
                  ev::LaunchFailed{GameFailure::of(GameFailure::Kind::launchFailed)});
    const Driver launchingNow = installFixture(true);
    // Here the install is already over. A late result for it is dropped, even one carrying a
    // session error, and cancelling finds no install to stop.
    expectIgnored(launchingNow, ev::InstallSucceeded{PlatformError::sessionEnded()});
    expectIgnored(launchingNow, ev::InstallFailed{GameFailure::of(GameFailure::Kind::diskSpace)});
    expectIgnored(launchingNow, ev::CancelInstallPressed{});
}

// Random events, repeated and out of order, with answers arriving whenever
// they like. The reducer never crashes, never asks for a request of a kind
// that is outstanding, never asks twice at once, and never leaves a running
// recording other than by stopping it nor a stopping one other than through
// its sealed file.
TEST(FlowStages, EventsInAnyOrderKeepTheRequestsAndTheRecording) {
    // The pool grows to 120 events: 62 from here, 32 from eight sessions in four kinds of answer,
    // 20 from four errors in five kinds of failure, and 6 single ones.
    std::vector<FlowEvent> pool = everyEvent(0);
    const std::vector<SessionParameters> sessions = {readySession(),
                                                     withPackage(readySession()),
                                                     withSteam(readySession()),
                                                     needsConsent(readySession()),
                                                     counted(withPackage(readySession()), 0),
                                                     onboarding("part-1"),
                                                     stepsPending(),
                                                     readySession("other")};
    // The same session is offered through all four answers that can deliver one, so a walk may see
    // its session replaced by another readiness, package or identity at awkward moments.
    for (const auto& s : sessions) {
        pool.push_back(ev::CodeRedeemed{s});
        pool.push_back(ev::SessionRefreshed{s});
        pool.push_back(ev::ConsentConfirmed{s});
        pool.push_back(ev::SessionVerified{s});
    }
    for (const auto& error : {PlatformError::offline(), PlatformError::consentOutdated(),
                              PlatformError::codeReplaced(), PlatformError::upgradeRequired()}) {
        pool.push_back(ev::RefreshFailed{error});
        pool.push_back(ev::ConsentFailed{error});
        pool.push_back(ev::CodeFailed{error});
        pool.push_back(ev::InstallFailed{GameFailure::platform(error)});
        pool.push_back(ev::SendFailed{error});
    }
    // These repeat event types already in the pool with a different payload, such as focus gained
    // instead of lost, so that both outcomes can turn up in a walk.
    pool.push_back(ev::Permissions{noScreen()});
    pool.push_back(ev::GameFocus{true});
    pool.push_back(ev::InstallFailed{GameFailure::of(GameFailure::Kind::scopeChanged)});
    pool.push_back(ev::CaptureFailed{StartFailure::gameGone});
    pool.push_back(ev::ConsentToggled{"recording", true});
    pool.push_back(ev::SendFinished{receipt(true, true)});

    // The steps of the journey come up more often, so the walk gets far.
    const std::vector<FlowEvent> forward = {ev::CodeSubmitted{"ABC123"},
                                            ev::CodeRedeemed{readySession()},
                                            ev::CodeRedeemed{withPackage(readySession())},
                                            ev::BriefingAccepted{},
                                            ev::GameChosen{game()},
                                            ev::InstallPressed{},
                                            ev::InstallSucceeded{std::nullopt},
                                            ev::OpenGamePressed{},
                                            ev::GameLaunched{game()},
                                            ev::StartPressed{},
                                            ev::CountdownTick{},
                                            ev::SessionVerified{withPackage(readySession())},
                                            ev::CaptureStarted{},
                                            ev::FirstFrame{0},
                                            ev::Tick{},
                                            ev::Tick{},
                                            ev::PausePressed{},
                                            ev::ResumePressed{},
                                            ev::GameFocus{true},
                                            ev::StopConfirmed{},
                                            ev::CaptureFinished{cleanClip(60'000)},
                                            ev::SendPressed{}};
    // The fixed seed makes a failing walk repeatable. The standard defines the numbers of mt19937
    // but not how the distributions use them, so another standard library may walk differently.
    std::mt19937 random(20261221);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<std::size_t> pickForward(0, forward.size() - 1);
    // Each of the 22 forward entries is drawn about 3.2 % of the time (0.7 / 22), and each pool
    // entry about 0.25 % (0.3 / 120). Listing Tick twice doubles its share.
    std::bernoulli_distribution goForward(0.7);
    // The clock may step back by up to 100 ms or jump ahead by up to 90 s, so the flow has to cope
    // with time that does not only grow. The mean step is near 45 s, which makes a run of 1500
    // events span roughly 18.7 hours.
    std::uniform_int_distribution<std::int64_t> step(-100, 90'000);
    // Counts events that arrive while a recording runs, not separate recordings: one recording
    // that sees ten events adds ten.
    int recordingsSeen = 0;
    for (int run = 0; run < 40; ++run) {
        // The second argument cycles through 0, 1, 2 and 3, ten runs each, so both ways out of
        // ready are walked, with a countdown and without.
        RecorderFlow flow(granted(), run % 4);
        std::int64_t now = 1'000'000;
        for (int i = 0; i < 1500; ++i) {
            FlowEvent event = goForward(random) ? forward[pickForward(random)] : pool[pick(random)];
            // The lists hold a fixed time of 0, far from a clock that starts at 1,000,000. The
            // frame gets the time before the step below, so it is handled up to 90 s late or up to
            // 100 ms early. Only the drawn copy is changed, not the list.
            if (auto* frame = std::get_if<ev::FirstFrame>(&event)) frame->atMs = now;
            now += step(random);
            // The checks below need the state from before the event, because apply() changes the
            // flow in place and may itself mark a request as outstanding.
            const RecorderFlow before = flow;
            const FlowEffects effects = flow.apply(event, now);
            SCOPED_TRACE("run " + std::to_string(run) + " event " + std::to_string(i) + " " +
                         std::string(name(event)) + " in " +
                         std::string(flow_stage::rawValue(before.stage())) + " -> " +
                         show(effects));

            std::map<std::size_t, int> counts;
            for (const auto& e : effects) ++counts[e.index()];
            for (const auto& [kind, count] : counts) {
                // ReleaseGame and ReleaseGuide are the two effects that may occur more than once
                // in one answer. The default-built effects serve only to obtain their variant
                // index.
                if (kind != FlowEffect(fx::ReleaseGame{}).index() &&
                    kind != FlowEffect(fx::ReleaseGuide{}).index()) {
                    ASSERT_EQ(count, 1) << "one request of a kind at a time";
                }
            }
            // Compares kinds alone, so the empty effects passed in below match an issued one
            // whatever it carries.
            const auto issued = [&](const FlowEffect& kind) {
                return counts.count(kind.index()) > 0;
            };
            // Asked of the earlier state: issuing a request is fine when none of that kind was
            // open, and a second one on top of an open one fails. Asking the new state would also
            // fail for the first, rightful request.
            ASSERT_FALSE(issued(fx::Redeem{}) && before.isRedeeming());
            ASSERT_FALSE(issued(fx::RefreshSession{}) && before.isRefreshing());
            ASSERT_FALSE(issued(fx::ConfirmConsent{}) && before.isConfirmingConsent());
            ASSERT_FALSE(issued(fx::VerifySession{}) && before.isVerifyingSession());
            // Stopping is asked for only while a capture is starting or running. A flow already in
            // stopping may not ask again.
            if (issued(fx::StopCapture{})) {
                ASSERT_TRUE(before.stage() == S::recording || before.stage() == S::starting);
            }

            // No event, whether a new session, an error or lost permissions, may throw a running
            // recording away. It either goes on or moves to stopping.
            if (before.stage() == S::recording) {
                ++recordingsSeen;
                ASSERT_TRUE(flow.stage() == S::recording || flow.stage() == S::stopping);
            }
            // Only the finished capture ends the stopping stage, and it must leave a summary
            // behind, which is how the recording reaches the user.
            if (before.stage() == S::stopping && flow.stage() != S::stopping) {
                ASSERT_TRUE(std::holds_alternative<ev::CaptureFinished>(event));
                ASSERT_TRUE(flow.summary().has_value());
            }
        }
    }
    // Guards against an empty success. If the walk hardly got as far as recording, the checks
    // above would pass without having tested anything. The 40 runs apply 60,000 events, so more
    // than 100 is a low bar.
    EXPECT_GT(recordingsSeen, 100) << "the walk rarely reached a running recording";
}

}  // namespace
}  // namespace tolvane::flow_test
