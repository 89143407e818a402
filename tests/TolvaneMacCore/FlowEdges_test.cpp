// The flow's edge cases, one table row a case: a flow brought to a state by
// events, one more event, then the stage, banner, exact effects and whatever
// else the case is about.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "FlowFixtures.hpp"

namespace tolvane::flow_test {
namespace {

using S = FlowStage;

// One row of a table. Each row builds its own flow, so rows share no state and may be reordered or
// removed freely. An empty effects list is an assertion too: the event must not ask for anything.
struct Case {
    const char* name;
    // A function rather than a finished driver, so the preparation runs when the row does and a
    // failure inside it is reported under the row's name.
    std::function<Driver()> setup;
    FlowEvent event;
    // Milliseconds the driver's clock moves forward before the event is handled, which lets a row
    // land exactly on a deadline or one millisecond short of it.
    std::int64_t advanceMs;
    FlowStage stage;
    std::optional<FlowNotice> banner;
    FlowEffects effects;
    // For state that stage, banner and effects do not show, such as the stage held behind the
    // permission screen. Most rows can leave it out.
    std::function<void(const RecorderFlow&)> check = nullptr;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d = c.setup();
        d.expect(c.event, c.advanceMs, c.stage, c.banner, c.effects);
        // Calling an empty std::function throws, so rows without a check are skipped here.
        if (c.check) c.check(d.flow);
    }
}

// --- Fixtures for the rows --------------------------------------------------

Driver atInstall(const SessionParameters& session) {
    // Accepting the briefing leads to the install stage only when the session has an install step.
    // Callers therefore pass a session made by withPackage or withSteam; a plain readySession()
    // would land on the game choice.
    Driver d = redeemed(session);
    d.apply(ev::BriefingAccepted{});
    return d;
}

// Leaves the install step at installing, waiting for a success, a failure or a cancel to be
// reported.
Driver installing(const SessionParameters& session) {
    Driver d = atInstall(session);
    d.apply(ev::InstallPressed{});
    return d;
}

// Install with a refresh outstanding after the platform's view changed.
Driver installRefreshing(const SessionParameters& session) {
    Driver d = installing(session);
    // This kind of failure makes the flow ask for a fresh session. Until SessionRefreshed or
    // RefreshFailed arrives, pressing install again has no effect.
    d.apply(ev::InstallFailed{GameFailure::of(GameFailure::Kind::scopeChanged)});
    return d;
}

Driver atGuide() { return redeemed(onboarding()); }

// Events about the guide carry the attempt they belong to, and the flow drops those that do not
// match. The value is dereferenced unchecked, so call this after GuideWatchPressed, while an
// attempt exists.
GuideAttempt currentAttempt(const Driver& d) { return *d.flow.guideScreen().attempt(); }

Driver guideDownloading() {
    Driver d = atGuide();
    d.apply(ev::GuideWatchPressed{});
    return d;
}

// Reports the download with the attempt the flow itself handed out; with another one the screen
// would stay on downloading.
Driver guidePlaying() {
    Driver d = guideDownloading();
    d.apply(ev::GuideDownloaded{currentAttempt(d)});
    return d;
}

// Stops one step short of submitting. consentConfirming() adds the submission, after which the
// flow waits for ConsentConfirmed or ConsentFailed.
Driver consentTicked() {
    Driver d = redeemed(needsConsent(readySession()));
    d.apply(ev::ConsentToggled{"terms", true});
    d.apply(ev::ConsentToggled{"recording", true});
    return d;
}

Driver consentConfirming() {
    Driver d = consentTicked();
    d.apply(ev::ConsentSubmitted{});
    return d;
}

// The 0 removes the countdown, so pressing start reaches the starting stage in one step. The
// default session has no delivered game to verify, and CaptureStarted is accepted right away; with
// a package, SessionVerified has to come first.
Driver startingWithoutVerification(const SessionParameters& session = readySession()) {
    Driver d = atReady(session, 0);
    d.apply(ev::StartPressed{});
    return d;
}

Driver paused(PauseKind kind) {
    Driver d = atRecording(readySession());
    // The two events have different types, so each is wrapped in FlowEvent to give the conditional
    // a common one. A press makes a manual pause, losing the game's focus an automatic one.
    d.apply(
        kind == PauseKind::manual ? FlowEvent{ev::PausePressed{}} : FlowEvent{ev::GameFocus{false}},
        1000);
    return d;
}

// Resume asked at the driver's `now`; the game must come forward by now + 2000.
Driver resumeAsked() {
    Driver d = paused(PauseKind::manual);
    d.apply(ev::ResumePressed{}, 5000);
    return d;
}

// The stage reached depends on the stop. A platform-counted session stays on the summary after a
// stream error, while the caller that passes StopConfirmed carries on with SendFinished, as the
// recordings are then already being sent.
Driver summaryAfter(const SessionParameters& session, FlowEvent stop, FinishedClip clip) {
    Driver d = atRecording(session);
    // Twenty seconds pass before the stop, matching the 20,000 ms clips that callers hand in.
    d.apply(ev::Tick{}, 20'000);
    d.apply(stop);
    d.apply(ev::CaptureFinished{std::move(clip)});
    return d;
}

// Facts of an upload that did not complete the session: no receipt and no feedback owed, so there
// is no next stage and the flow goes back to the summary with the accepted time.
DeliveryFacts pendingFacts(std::int64_t acceptedMs) {
    DeliveryFacts f;
    f.acceptedActiveMs = acceptedMs;
    return f;
}

// A session whose time the platform counts, with nothing credited yet and recordings still to be
// sent. Redeeming it starts the send without a button press, with holding as the stage to return
// to.
SessionParameters pendingDelivery() {
    SessionParameters s = counted(readySession(), 0);
    s.deliveryPending = true;
    return s;
}

// The failed send returns to holding and leaves its error behind. That error is what keeps the
// flow from starting another send by itself.
Driver holdingSendFailed() {
    Driver d = redeemed(pendingDelivery());
    d.apply(ev::SendFailed{PlatformError::offline()});
    return d;
}

Driver atNotes(const SessionParameters& session) {
    Driver d = atSummary(session);
    d.apply(ev::SendPressed{});
    // The receipt asks for both notes and a questionnaire, so the flow stops at notes first and
    // the later step is still owed.
    d.apply(ev::SendFinished{receipt(true, true)});
    return d;
}

// --- Flow state, constructor and queries ------------------------------------

TEST(FlowState, FirstStageFollowsBothPermissions) {
    struct Row {
        const char* name;
        PermissionSnapshot snapshot;
        FlowStage stage;
    };
    const std::vector<Row> rows = {
        {"both granted", granted(), S::accessCode},
        {"microphone not asked yet", {true, MicrophoneState::notDetermined}, S::permissions},
        {"microphone denied", {true, MicrophoneState::denied}, S::permissions},
        {"microphone restricted", {true, MicrophoneState::restricted}, S::permissions},
        {"no screen recording", noScreen(), S::permissions},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both permissions are required, and a microphone that was never asked for blocks the flow
        // just as a denied one does. The stage behind the gate is the access code in either case.
        const RecorderFlow flow(row.snapshot, 3);
        EXPECT_EQ(flow.stage(), row.stage);
        EXPECT_EQ(flow.heldStage(), S::accessCode);  // where a grant leads
        EXPECT_EQ(flow.permissions(), row.snapshot);
    }
    // A negative countdown is raised to 0, so it cannot leave the flow counting from below zero.
    EXPECT_EQ(RecorderFlow(granted(), -5).countdownSeconds(), 0);
    EXPECT_EQ(RecorderFlow(granted(), 7).countdownSeconds(), 7);

    RecorderFlow waiting(noMicrophone(), 3);
    // The grant opens the gate by itself. It asks for no effects, as there is no session yet.
    EXPECT_EQ(waiting.apply(ev::Permissions{granted()}, 0), FlowEffects{});
    EXPECT_EQ(waiting.stage(), S::accessCode);
}

// Waiting times are given in seconds and shown in minutes, rounded up and never below one: 61
// gives 2, while 60, 0 and -30 give 1. An unknown wait stays unknown. A required upgrade has no
// notice because the flow answers it with a RequireUpdate effect instead.
TEST(FlowState, NoticeForEachPlatformError) {
    struct Row {
        PlatformError error;
        std::optional<FlowNotice> notice;
    };
    // The largest wait checks that rounding up divides before it adds. Adding 59 seconds first
    // would overflow.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const std::vector<Row> rows = {
        {PlatformError::upgradeRequired("2.0.0"), std::nullopt},
        {PlatformError::rateLimited(61), nt::RateLimited{2}},
        {PlatformError::rateLimited(60), nt::RateLimited{1}},
        {PlatformError::rateLimited(1), nt::RateLimited{1}},
        {PlatformError::rateLimited(0), nt::RateLimited{1}},
        {PlatformError::rateLimited(-30), nt::RateLimited{1}},
        {PlatformError::rateLimited(huge), nt::RateLimited{huge / 60 + 1}},
        {PlatformError::rateLimited(std::nullopt), nt::RateLimited{std::nullopt}},
        {PlatformError::wrongPlatform("use the phone"), nt::WrongPlatform{"use the phone"}},
        {PlatformError::codeReplaced(std::nullopt), nt::CodeReplaced{std::nullopt}},
        {PlatformError::agreementNotSigned("sign"), nt::AgreementNotSigned{"sign"}},
        {PlatformError::codeClosed(CodeClosure::onboardingInReview),
         nt::CodeClosed{CodeClosure::onboardingInReview}},
        {PlatformError::sessionUnsupported(UnsupportedReason::timeCapped),
         nt::SessionUnsupported{UnsupportedReason::timeCapped}},
        {PlatformError::malformedCode(), nt::CodeMalformed{}},
        {PlatformError::codeRejected(), nt::CodeRejected{}},
        {PlatformError::offline(), nt::Offline{}},
        {PlatformError::unavailable(), nt::PlatformUnavailable{}},
        {PlatformError::consentOutdated(), nt::ConsentOutdated{}},
        {PlatformError::consentIncomplete(), nt::ConsentIncomplete{}},
        {PlatformError::serverNotReady(), nt::ServerNotReady{}},
        {PlatformError::sessionEnded(), nt::SessionEnded{}},
        {PlatformError::failed(), nt::RequestFailed{}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(show(RecorderFlow::notice(row.error)), show(row.notice)) << row.error;
        EXPECT_EQ(RecorderFlow::notice(row.error), row.notice) << row.error;
    }
}

TEST(FlowState, Queries) {
    SessionParameters noContext = onboarding("p");
    noContext.recordingContextId.reset();
    // The key joins participation, recording context and video hash with bars. A missing context
    // leaves its place empty instead of shifting the other parts together.
    EXPECT_EQ(RecorderFlow::guideKey(noContext), "p||" + std::string(64, 'a'));
    EXPECT_EQ(RecorderFlow::guideKey(readySession()), std::nullopt);  // not an onboarding
    SessionParameters noGuide = onboarding();
    noGuide.guide.reset();
    EXPECT_EQ(RecorderFlow::guideKey(noGuide), std::nullopt);

    // Any held session counts as work for the self-update, whatever the stage.
    for (const auto& d : {redeemed(readySession()), redeemed(needsConsent(readySession())),
                          atReady(readySession()), atSummary(readySession())}) {
        EXPECT_TRUE(d.flow.updateActivity().hasActiveWork) << flow_stage::rawValue(d.flow.stage());
    }
    // Without a session there is nothing an update could interrupt, so the same query reports no
    // active work.
    EXPECT_EQ(atAccessCode().flow.updateActivity(), (UpdateActivity{S::accessCode, false}));

    // The two equal 600,000 ms values put the session exactly on its requirement. That already
    // counts as met, so there is nothing left to continue.
    const SessionSummary met{1, 0, "f", 1, StopReason::userStop, 600'000, 600'000, "g"};
    EXPECT_TRUE(met.requirementMet());
    EXPECT_FALSE(met.canContinue());

    // An onboarding stops offering a pause once it can finish; a regular
    // session keeps offering it while it runs.
    SessionParameters onbNoGuide = withPackage(onboarding());
    // Without the guide the fixture can go from the briefing to recording directly; the package
    // then provides the game.
    onbNoGuide.guide.reset();
    Driver onb = atRecording(onbNoGuide);
    Driver regular = atRecording(readySession());
    const std::int64_t framedAt = onb.now - 900;  // first frame of the fixture
    // Recorded time runs from the first frame, not from the start of capture. One millisecond
    // before 120,000 the onboarding can still pause, and at 120,000 it can finish, so the offer
    // ends. The regular session still offers a pause 700,000 ms later.
    EXPECT_TRUE(onb.flow.offersPause(framedAt + 119'999));
    EXPECT_FALSE(onb.flow.offersPause(framedAt + 120'000));
    EXPECT_FALSE(onb.flow.canPause(framedAt + 120'000));
    EXPECT_TRUE(regular.flow.offersPause(regular.now + 700'000));
}

// --- Permissions and session entry ------------------------------------------

TEST(FlowEdges, PermissionsAndSessionEntry) {
    const std::optional<FlowNotice> malformed = nt::CodeMalformed{};
    // Two stages matter in many of these rows: the visible one and the one held behind the
    // permission screen. While parked, answers to earlier requests are still taken in, but they
    // move the held stage and leave the participant on permissions.
    run({
        {"microphone lost during the countdown parks with ready",
         [] {
             Driver d = atReady(readySession());
             d.apply(ev::StartPressed{});
             // One tick puts the flow in the middle of its countdown, so the row can show that the
             // remaining seconds are thrown away.
             d.apply(ev::CountdownTick{}, 1000);
             return d;
         },
         ev::Permissions{noMicrophone()},
         100,
         S::permissions,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The held stage is ready and not countdown, so a new grant never resumes counting
             // towards a recording; the participant has to press start again.
             EXPECT_EQ(f.heldStage(), S::ready);
             EXPECT_EQ(f.countdownLeft(), 0);
         }},
        {"granted again after the countdown returns to ready",
         [] {
             Driver d = atReady(readySession());
             d.apply(ev::StartPressed{});
             d.apply(ev::Permissions{noMicrophone()});
             return d;
         },
         ev::Permissions{granted()},
         100,
         S::ready,
         noBanner,
         {}},
        {"a lost permission while sending changes nothing else",
         [] {
             // Sending does not depend on the capture permissions. The new snapshot is stored, but
             // the stage stays and the upload is left alone.
             Driver d = atSummary(readySession());
             d.apply(ev::SendPressed{});
             return d;
         },
         ev::Permissions{noScreen()},
         0,
         S::sending,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.permissions(), noScreen()); }},
        {"a redeem answered while parked adopts the session behind the gate",
         [] {
             Driver d;
             // The code goes out before the permission is lost, so its answer arrives while the
             // flow is parked. Dropping it would leave the redeem outstanding.
             d.apply(ev::CodeSubmitted{"ABC123"});
             d.apply(ev::Permissions{noScreen()});
             return d;
         },
         ev::CodeRedeemed{readySession()},
         0,
         S::permissions,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The held stage moves from the access code to the briefing, where the coming grant
             // will lead.
             EXPECT_EQ(f.heldStage(), S::briefing);
             EXPECT_FALSE(f.isRedeeming());
             EXPECT_EQ(f.session(), readySession());
         }},
        {"a pending delivery redeemed while parked starts sending on the grant",
         [] {
             Driver d;
             d.apply(ev::CodeSubmitted{"ABC123"});
             d.apply(ev::Permissions{noScreen()});
             // The send is put off while parked: this event gives no SendRecordings, and the grant
             // that the row applies does. The next row shows the same session starting the send at
             // once when nothing blocks it.
             d.apply(ev::CodeRedeemed{pendingDelivery()});
             return d;
         },
         ev::Permissions{granted()},
         0,
         S::sending,
         noBanner,
         {fx::SendRecordings{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.sendOrigin(), S::holding); }},
        {"a pending delivery redeemed starts sending at once",
         [] {
             Driver d;
             d.apply(ev::CodeSubmitted{"ABC123"});
             return d;
         },
         ev::CodeRedeemed{pendingDelivery()},
         0,
         S::sending,
         noBanner,
         {fx::SendRecordings{}}},
        {"a malformed code never reaches the platform",
         [] { return Driver(); },
         ev::CodeSubmitted{"ABC-12"},
         0,
         S::accessCode,
         malformed,
         {}},
        {"upgrade required without a redeem outstanding only clears the banner",
         [] {
             Driver d;
             // The malformed code puts up a banner for the row to clear without sending a redeem.
             // The failure therefore answers no request, and no update is demanded.
             d.apply(ev::CodeSubmitted{"nope"});
             return d;
         },
         ev::CodeFailed{PlatformError::upgradeRequired("3.0.0")},
         0,
         S::accessCode,
         noBanner,
         {}},
        {"upgrade required for a redeem asks the update gate",
         [] {
             Driver d;
             d.apply(ev::CodeSubmitted{"nope"});
             // The one difference from the row before: a well-formed code makes a redeem
             // outstanding, so the same failure now belongs to it and asks for the update.
             d.apply(ev::CodeSubmitted{"ABC123"});
             return d;
         },
         ev::CodeFailed{PlatformError::upgradeRequired("3.0.0")},
         0,
         S::accessCode,
         noBanner,
         {fx::RequireUpdate{"3.0.0"}}},
        {"a rate-limited redeem shows the minutes to wait",
         [] {
             Driver d;
             d.apply(ev::CodeSubmitted{"ABC123"});
             return d;
         },
         ev::CodeFailed{PlatformError::rateLimited(61)},
         0,
         S::accessCode,
         nt::RateLimited{2},
         {},
         [](const RecorderFlow& f) { EXPECT_FALSE(f.isRedeeming()); }},
        {"a refresh during install that still leads to the briefing keeps the install",
         [] { return installRefreshing(withPackage(readySession())); },
         ev::SessionRefreshed{withPackage(readySession())},
         0,
         S::install,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The refreshed session still allows the install, so the step returns to ready and
             // can be pressed again instead of sending the participant back to the briefing.
             EXPECT_EQ(f.installStep(), InstallStep::ready);
             EXPECT_EQ(f.adoptedRefreshes(), 1);
         }},
        {"a refresh during install that needs consent drops the install",
         [] { return installRefreshing(withPackage(readySession())); },
         ev::SessionRefreshed{needsConsent(readySession())},
         0,
         S::consent,
         noBanner,
         {fx::ReleaseGame{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), std::nullopt); }},
        {"a refresh while parked on install keeps the install when it can go on",
         [] {
             Driver d = installRefreshing(withPackage(readySession()));
             // Losing the microphone parks the install with its refresh still outstanding. The
             // refreshed session then decides about the held install exactly as it would about a
             // visible one.
             d.apply(ev::Permissions{noMicrophone()});
             return d;
         },
         ev::SessionRefreshed{withPackage(readySession())},
         0,
         S::permissions,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             EXPECT_EQ(f.heldStage(), S::install);
             EXPECT_EQ(f.installStep(), InstallStep::ready);
         }},
        {"a refresh while parked on install drops it when consent is needed",
         [] {
             Driver d = installRefreshing(withPackage(readySession()));
             d.apply(ev::Permissions{noMicrophone()});
             return d;
         },
         ev::SessionRefreshed{needsConsent(readySession())},
         0,
         S::permissions,
         noBanner,
         {fx::ReleaseGame{}},
         [](const RecorderFlow& f) {
             // The held stage falls back to consent and the delivered game is released although
             // the participant sees only the permission screen.
             EXPECT_EQ(f.heldStage(), S::consent);
             EXPECT_EQ(f.installStep(), std::nullopt);
         }},
        {"a refresh for another participation is dropped",
         [] { return installRefreshing(withPackage(readySession())); },
         ev::SessionRefreshed{needsConsent(readySession("someone-else"))},
         0,
         S::install,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The foreign session is dropped, but the refresh counts as answered. If it stayed
             // outstanding, pressing install would remain without effect.
             EXPECT_FALSE(f.isRefreshing());
             EXPECT_EQ(f.adoptedRefreshes(), 0);
             EXPECT_EQ(f.session()->participationId, "part-1");
         }},
        {"a failed refresh that ends the session in install",
         [] { return installRefreshing(withPackage(readySession())); },
         ev::RefreshFailed{PlatformError::codeRejected()},
         0,
         S::accessCode,
         nt::CodeRejected{},
         {fx::ReleaseGame{}}},
        {"a failed refresh in install that leaves the session shows its notice",
         [] { return installRefreshing(withPackage(readySession())); },
         ev::RefreshFailed{PlatformError::offline()},
         0,
         S::install,
         nt::Offline{},
         {}},
        {"back while the guide downloads releases the guide once",
         [] { return guideDownloading(); },
         ev::Back{},
         0,
         S::guide,
         noBanner,
         {fx::ReleaseGuide{}},
         [](const RecorderFlow& f) {
             // The first back cancels the download and returns to the intro within the same stage.
             // It also releases the guide, which is why the second back in the next row asks for
             // no release.
             EXPECT_EQ(f.guideScreen().stage(), GuideScreen::Stage::intro());
         }},
        {"a second back leaves the session from the guide intro",
         [] {
             Driver d = guideDownloading();
             d.apply(ev::Back{});
             return d;
         },
         ev::Back{},
         0,
         S::accessCode,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.session(), std::nullopt); }},
        {"back on consent while confirming only clears the banner",
         [] { return consentConfirming(); },
         ev::Back{},
         0,
         S::consent,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_TRUE(f.isConfirmingConsent()); }},
        {"back on the Steam game choice returns to its install",
         [] {
             Driver d = atInstall(withSteam(readySession()));
             d.apply(ev::InstallPressed{});
             // A confirmed Steam install leads to the game choice, not to an installed copy as
             // with a package. Going back therefore finds the install step at ready.
             d.apply(ev::InstallSucceeded{std::nullopt});
             return d;
         },
         ev::Back{},
         0,
         S::install,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), InstallStep::ready); }},
        {"back on the game choice without an install returns to the briefing",
         [] {
             // This session has no install step, so the choice was reached straight from the
             // briefing and back leads there.
             Driver d = redeemed(readySession());
             d.apply(ev::BriefingAccepted{});
             return d;
         },
         ev::Back{},
         0,
         S::briefing,
         noBanner,
         {}},
        {"back on ready with a delivered game returns to its install",
         [] { return atReady(withPackage(readySession())); },
         ev::Back{},
         0,
         S::install,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // Going back gives up the running game but keeps the copy on disk, so the step is
             // installed and not ready: it can be opened again without a new install.
             EXPECT_EQ(f.installStep(), InstallStep::installed);
             EXPECT_EQ(f.game(), std::nullopt);
         }},
        {"back on ready with a chosen game returns to the choice",
         [] { return atReady(readySession()); },
         ev::Back{},
         0,
         S::chooseGame,
         noBanner,
         {}},
        {"back while installing does nothing",
         [] { return installing(withPackage(readySession())); },
         ev::Back{},
         0,
         S::install,
         noBanner,
         {}},
        {"back on notes leaves the session with its clean-up",
         [] { return atNotes(withPackage(readySession())); },
         ev::Back{},
         0,
         S::accessCode,
         noBanner,
         {fx::ReleaseGame{}}},
    });
}

// --- Consent, guide and briefing --------------------------------------------

TEST(FlowEdges, ConsentGuideAndBriefing) {
    // Same onboarding, different video hash: a refresh to it is adopted, but progress with the old
    // video must not carry over.
    SessionParameters newVideo = onboarding();
    newVideo.guide = guideVideo('c');
    SessionParameters otherConsent = needsConsent(readySession());
    // The participation stays the same and the context key changes, which is what separates an
    // updated consent from a foreign session.
    otherConsent.consent = consentRequest("ctx-2");
    run({
        {"ticking while a refresh is outstanding changes nothing",
         [] {
             Driver d = consentConfirming();
             d.apply(ev::ConsentFailed{PlatformError::consentOutdated()});
             // The first toggle is already refused, because the outdated answer started a refresh.
             // The row sends the second one and expects no ticks at all, so nobody agrees to a
             // text that is about to be replaced.
             d.apply(ev::ConsentToggled{"terms", true});
             return d;
         },
         ev::ConsentToggled{"recording", true},
         0,
         S::consent,
         nt::ConsentOutdated{},
         {},
         [](const RecorderFlow& f) { EXPECT_TRUE(f.consentTicks().ticked.empty()); }},
        {"consent outdated clears the ticks and refreshes once",
         [] { return consentConfirming(); },
         ev::ConsentFailed{PlatformError::consentOutdated()},
         0,
         S::consent,
         nt::ConsentOutdated{},
         {fx::RefreshSession{}},
         [](const RecorderFlow& f) {
             // Comparing with an empty ConsentTicks covers the context key as well as the ticks:
             // the old request leaves nothing behind to match against the new one.
             EXPECT_EQ(f.consentTicks(), ConsentTicks{});
             EXPECT_TRUE(f.isRefreshing());
         }},
        {"the refresh after an outdated consent keeps its notice",
         [] {
             Driver d = consentConfirming();
             // The refresh has to be outstanding for the session to be adopted. Its notice
             // survives the answer, so the participant learns why the boxes are empty again.
             d.apply(ev::ConsentFailed{PlatformError::consentOutdated()});
             return d;
         },
         ev::SessionRefreshed{otherConsent},
         0,
         S::consent,
         nt::ConsentOutdated{},
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.consentTicks().contextKey, "ctx-2"); }},
        {"a confirmation for another participation is dropped",
         [] { return consentConfirming(); },
         ev::ConsentConfirmed{readySession("other")},
         0,
         S::consent,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The answer belongs to someone else and is not adopted, yet the wait ends, so the
             // participant can submit again.
             EXPECT_FALSE(f.isConfirmingConsent());
             EXPECT_EQ(f.session()->participationId, "part-1");
         }},
        {"a confirmation the platform did not take shows requestFailed",
         [] { return consentConfirming(); },
         ev::ConsentConfirmed{needsConsent(readySession())},
         0,
         S::consent,
         nt::RequestFailed{},
         {}},
        {"a confirmation answered while parked moves the parked stage",
         [] {
             Driver d = consentConfirming();
             // Parks the flow between the submission and its answer. The confirmation moves the
             // held stage from consent to the briefing, and the package does not make it skip
             // ahead to the install.
             d.apply(ev::Permissions{noScreen()});
             return d;
         },
         ev::ConsentConfirmed{withPackage(readySession())},
         0,
         S::permissions,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.heldStage(), S::briefing); }},
        {"upgrade required on consent ends the session and asks for the update",
         [] { return consentConfirming(); },
         ev::ConsentFailed{PlatformError::upgradeRequired("4.0.0")},
         0,
         S::accessCode,
         noBanner,
         {fx::RequireUpdate{"4.0.0"}}},
        {"an offline consent keeps the participant on consent",
         [] { return consentConfirming(); },
         ev::ConsentFailed{PlatformError::offline()},
         0,
         S::consent,
         nt::Offline{},
         {},
         [](const RecorderFlow& f) { EXPECT_FALSE(f.isConfirmingConsent()); }},
        {"the briefing without an install step leads to the game choice",
         [] { return redeemed(readySession()); },
         ev::BriefingAccepted{},
         0,
         S::chooseGame,
         noBanner,
         {}},
        {"skipping reported for another attempt does nothing",
         [] { return guidePlaying(); },
         ev::GuideTampered{GuideAttempt{"x", -1}},
         0,
         S::guide,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The attempt in the event matches none the flow gave out. A late report from an
             // earlier playback must not restart the video now running.
             EXPECT_EQ(f.guideScreen().stage(), GuideScreen::Stage::playing());
         }},
        {"a playback failure for another attempt does nothing",
         [] { return guidePlaying(); },
         ev::GuidePlaybackFailed{GuideAttempt{}},
         0,
         S::guide,
         noBanner,
         {}},
        {"leaving the pane for another attempt does nothing",
         [] { return guidePlaying(); },
         ev::GuidePaneLeft{GuideAttempt{}},
         0,
         S::guide,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             EXPECT_EQ(f.guideScreen().stage(), GuideScreen::Stage::playing());
         }},
        {"a playback failure while downloading does nothing",
         [] { return guideDownloading(); },
         ev::GuidePlaybackFailed{GuideAttempt{}},
         0,
         S::guide,
         noBanner,
         {}},
        {"a refreshed session with another video replaces the guide screen",
         [] {
             Driver d = guidePlaying();
             // The refresh is requested with the current attempt, as one for another attempt would
             // be dropped. The session that answers brings a different video.
             d.apply(ev::GuideRefreshRequested{currentAttempt(d)});
             return d;
         },
         ev::SessionRefreshed{newVideo},
         0,
         S::guide,
         noBanner,
         {fx::ReleaseGuide{}},
         [](const RecorderFlow& f) {
             // The new video starts from its intro and the screen is marked as restarted. With no
             // completed hash stored, the new video still has to be watched.
             EXPECT_EQ(f.guideScreen().stage(), GuideScreen::Stage::intro());
             EXPECT_TRUE(f.guideScreen().restarted());
             EXPECT_EQ(f.guideDoneSha(), std::nullopt);
         }},
        {"a refreshed session without the guide need leaves the guide stage",
         [] {
             Driver d = guidePlaying();
             // The answer keeps the onboarding's participation id, so it is adopted, but it no
             // longer asks for a guide. The guide is released and its screen reset to a blank one.
             d.apply(ev::GuideRefreshRequested{currentAttempt(d)});
             return d;
         },
         ev::SessionRefreshed{readySession("onb-1")},
         0,
         S::briefing,
         noBanner,
         {fx::ReleaseGuide{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.guideScreen(), GuideScreen{}); }},
    });

    // Rows that need the attempt the flow itself handed out.
    {
        Driver d = guidePlaying();
        // Kept in a variable because the same attempt is reported twice, the second time when the
        // screen is no longer playing.
        const GuideAttempt attempt = currentAttempt(d);
        d.expect(ev::GuidePlaybackFailed{attempt}, 0, S::guide, noBanner, {fx::ReleaseGuide{}});
        EXPECT_EQ(d.flow.guideScreen().stage(),
                  GuideScreen::Stage::failed(GuideScreen::Failure::playback));
        // The failure has already been handled, so a repeated report must not release the guide a
        // second time.
        d.expect(ev::GuidePlaybackFailed{attempt}, 0, S::guide, noBanner, {});
        // The file is gone, so watching again downloads it again.
        const FlowEffects again = d.apply(ev::GuideWatchPressed{});
        // An ASSERT, since indexing an empty effects list on the next line would be undefined.
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<fx::DownloadGuide>(again[0]));
    }
    {
        Driver d = guidePlaying();
        // Leaving the pane returns to the intro but asks for no release, unlike a playback
        // failure, so the downloaded file is kept.
        d.expect(ev::GuidePaneLeft{currentAttempt(d)}, 0, S::guide, noBanner, {});
        EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::intro());
        EXPECT_TRUE(d.flow.guideScreen().restarted());
    }
    {
        Driver d = guideDownloading();
        const GuideAttempt attempt = currentAttempt(d);
        // Parked in the middle of the download. The guide keeps taking its own reports: the
        // finished download moves it to playing behind the permission screen.
        d.apply(ev::Permissions{noScreen()});
        d.expect(ev::GuideDownloaded{attempt}, 0, S::permissions, noBanner, {});
        EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::playing());
        d.expect(ev::GuideRefreshRequested{attempt}, 0, S::permissions, noBanner,
                 {fx::RefreshSession{}});
        // The first request is still unanswered, so a second one does not produce another
        // RefreshSession.
        d.expect(ev::GuideRefreshRequested{attempt}, 0, S::permissions, noBanner, {});
    }
}

// --- Install, game choice, countdown and start ------------------------------

TEST(FlowEdges, InstallCountdownAndStart) {
    // The setups below capture these sessions by reference. That holds because run() calls them
    // before this function returns; storing the rows beyond it would leave dangling references.
    const SessionParameters pkg = withPackage(readySession());
    SessionParameters movedContext = pkg;
    // Only the recording context differs from pkg, so the verification row cannot be explained by
    // a change of participation or game.
    movedContext.recordingContextId = "rc-2";
    const std::optional<FlowNotice> changed = nt::SessionChanged{};
    // An install passes through ready, installing and installed. Rows that end at ready lost or
    // never had a usable copy, while rows that end at installed keep it and can open it again.
    run({
        {"install pressed while a refresh is outstanding does nothing",
         [&] { return installRefreshing(pkg); },
         ev::InstallPressed{},
         0,
         S::install,
         noBanner,
         {}},
        {"cancel keeps the install step until the install ends",
         [&] { return installing(pkg); },
         ev::CancelInstallPressed{},
         0,
         S::install,
         noBanner,
         {fx::CancelInstall{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), InstallStep::installing); }},
        {"a cancelled install may be tried again",
         [&] {
             Driver d = installing(pkg);
             // Cancelling is only a request. The step stays at installing until the installer
             // reports back, and the failure sent by the row is that report.
             d.apply(ev::CancelInstallPressed{});
             return d;
         },
         ev::InstallFailed{GameFailure::of(GameFailure::Kind::cancelled)},
         0,
         S::install,
         nt::Game{GameFailure::of(GameFailure::Kind::cancelled)},
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), InstallStep::ready); }},
        {"a Steam confirmation with a report error fails the install",
         [] { return installing(withSteam(readySession())); },
         ev::InstallSucceeded{PlatformError::offline()},
         0,
         S::install,
         nt::Offline{},
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), InstallStep::ready); }},
        {"a Steam confirmation while parked sets the parked stage",
         [] {
             Driver d = installing(withSteam(readySession()));
             // The confirmation arrives while parked, so it sets the held stage: a Steam install
             // continues with the game choice, shown after the grant.
             d.apply(ev::Permissions{noScreen()});
             return d;
         },
         ev::InstallSucceeded{std::nullopt},
         0,
         S::permissions,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.heldStage(), S::chooseGame); }},
        {"an install report that ends the session",
         [&] { return installing(pkg); },
         ev::InstallSucceeded{PlatformError::sessionEnded()},
         0,
         S::accessCode,
         nt::SessionEnded{},
         {fx::ReleaseGame{}}},
        {"a copy changed after verification is released",
         [&] {
             Driver d = installing(pkg);
             d.apply(ev::InstallSucceeded{std::nullopt});
             // Opening the game is what reveals the changed copy. Since that copy no longer
             // matches what was verified, it is released and the step falls back to ready, so a
             // new install is needed.
             d.apply(ev::OpenGamePressed{});
             return d;
         },
         ev::LaunchFailed{GameFailure::of(GameFailure::Kind::changedAfterVerification)},
         0,
         S::install,
         nt::Game{GameFailure::of(GameFailure::Kind::changedAfterVerification)},
         {fx::ReleaseGame{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), InstallStep::ready); }},
        {"a game still running goes straight to ready",
         [&] {
             Driver d = installing(pkg);
             // The installed copy is never opened here. The report names a game that is already
             // running, and the flow takes it as its game without a launch.
             d.apply(ev::InstallSucceeded{std::nullopt});
             return d;
         },
         ev::GameStillRunning{game(7)},
         0,
         S::ready,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.game(), game(7)); }},
        {"a clean-up failure never hides a wrong-platform banner",
         [] {
             Driver d = installing(withSteam(readySession()));
             // The report ends the session and leaves its reason on the access code screen. The
             // later clean-up failure would overwrite what the participant must act on, so the
             // first banner stays.
             d.apply(ev::InstallSucceeded{PlatformError::wrongPlatform("phone")});
             return d;
         },
         ev::GameCleanupFailed{},
         0,
         S::accessCode,
         nt::WrongPlatform{"phone"},
         {}},
        {"a clean-up failure shows its game notice",
         [] { return Driver(); },
         ev::GameCleanupFailed{},
         0,
         S::accessCode,
         nt::Game{GameFailure::of(GameFailure::Kind::cleanupFailed)},
         {}},
        {"cancelling the countdown returns to ready",
         [] {
             Driver d = atReady(readySession());
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::CancelCountdown{},
         0,
         S::ready,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.countdownLeft(), 0); }},
        {"the game gone at start with a delivered game returns to its install",
         [&] {
             Driver d = atReady(pkg, 0);
             d.apply(ev::StartPressed{});
             // The verification has to be answered before the capture result counts. Only then
             // does CaptureFailed decide where the participant goes.
             d.apply(ev::SessionVerified{pkg});
             return d;
         },
         ev::CaptureFailed{StartFailure::gameGone},
         0,
         S::install,
         nt::GameGone{},
         {},
         [](const RecorderFlow& f) {
             // The game was closed but its copy is intact, so the flow returns to opening it and
             // not to installing. Without a delivered copy, the next row goes back to the game
             // choice.
             EXPECT_EQ(f.installStep(), InstallStep::installed);
             EXPECT_EQ(f.game(), std::nullopt);
         }},
        {"the game gone at start without a delivery returns to the choice",
         [] { return startingWithoutVerification(); },
         ev::CaptureFailed{StartFailure::gameGone},
         0,
         S::chooseGame,
         nt::GameGone{},
         {}},
        {"no space at start returns to ready",
         [] { return startingWithoutVerification(); },
         ev::CaptureFailed{StartFailure::notEnoughSpace},
         0,
         S::ready,
         nt::NotEnoughSpace{},
         {}},
        {"capture started while the verification is outstanding is ignored",
         [&] {
             Driver d = atReady(pkg, 0);
             // The session carries a package, so the flow is still waiting for SessionVerified. A
             // capture reported too early must not start the clock, hence no timeline.
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::CaptureStarted{},
         0,
         S::starting,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.timeline(), std::nullopt); }},
        {"a verification with a new recording context re-routes the flow",
         [&] {
             Driver d = atReady(pkg, 0);
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::SessionVerified{movedContext},
         0,
         S::install,
         changed,
         {fx::ReleaseGame{}},
         [](const RecorderFlow& f) {
             // A new context makes the prepared game invalid. The flow forgets it, asks for its
             // release and begins the install again under the new session.
             EXPECT_EQ(f.game(), std::nullopt);
             EXPECT_EQ(f.installStep(), InstallStep::ready);
             EXPECT_EQ(f.session()->recordingContextId, "rc-2");
         }},
        {"a verification that needs consent again shows consentOutdated",
         [&] {
             Driver d = atReady(pkg, 0);
             // Verification is also where a withdrawn or changed consent comes to light. It leads
             // back to the consent stage before any recording begins, and the game is released.
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::SessionVerified{needsConsent(pkg)},
         0,
         S::consent,
         nt::ConsentOutdated{},
         {fx::ReleaseGame{}}},
        {"a verification for another participation leaves the session",
         [&] {
             Driver d = atReady(pkg, 0);
             // A foreign session at this point ends the flow's own session, in contrast to a
             // foreign refresh or consent confirmation, which is merely dropped.
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::SessionVerified{withPackage(readySession("other"))},
         0,
         S::accessCode,
         changed,
         {fx::ReleaseGame{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.session(), std::nullopt); }},
        {"an offline verification lets the participant start again",
         [&] {
             Driver d = atReady(pkg, 0);
             // A network failure says nothing about the session itself. The flow steps back to
             // ready, keeps the game and lets the participant try again.
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::SessionVerificationFailed{PlatformError::offline()},
         0,
         S::ready,
         nt::Offline{},
         {}},
        {"a verification failure that ends the session",
         [&] {
             Driver d = atReady(pkg, 0);
             d.apply(ev::StartPressed{});
             return d;
         },
         ev::SessionVerificationFailed{PlatformError::sessionEnded()},
         0,
         S::accessCode,
         nt::SessionEnded{},
         {fx::ReleaseGame{}}},
        {"a permission lost while starting stops the recording as it begins",
         [] {
             Driver d = startingWithoutVerification();
             // Losing the permission here neither parks the flow nor stops anything yet, as there
             // is no capture to stop. It is remembered, and the stop goes out the moment capture
             // reports that it has started.
             d.apply(ev::Permissions{noScreen()});
             return d;
         },
         ev::CaptureStarted{},
         0,
         S::stopping,
         noBanner,
         {fx::StopCapture{StopReason::permissionRevoked}}},
    });

    // A first frame and an automatic stop reported while starting are
    // replayed when capture starts; the first report of each wins.
    Driver d = startingWithoutVerification();
    // The frame carries its own time, 40 ms from now, while the report arrives after 50 ms. The
    // clock must use the frame's time and not the arrival.
    const std::int64_t firstAt = d.now + 40;
    d.expect(ev::FirstFrame{firstAt}, 50, S::starting, noBanner, {});
    // A later frame does not replace the first; otherwise 500 ms of the recording would be lost
    // from the count.
    d.expect(ev::FirstFrame{firstAt + 500}, 50, S::starting, noBanner, {});
    d.expect(ev::CaptureAutoStopped{StopReason::maxSize}, 0, S::starting, noBanner, {});
    // Quitting would stop with another reason, but the size limit was reported first and is the
    // one passed on when capture starts.
    d.expect(ev::QuitRequested{}, 0, S::starting, noBanner, {});
    d.expect(ev::CaptureStarted{}, 1000, S::stopping, noBanner,
             {fx::StopCapture{StopReason::maxSize}});
    // The events advance the clock by 50 + 50 + 1000 = 1100 ms in total, and the first frame lies
    // 40 ms in, so 1060 ms count as recorded.
    EXPECT_EQ(d.flow.timeline()->recordedMs(d.now), d.now - firstAt);
}

// --- Recording, pause, stop and summary -------------------------------------

TEST(FlowEdges, RecordingPauseStopAndSummary) {
    // The platform counts this session's time, which is why its rows send by themselves after a
    // stop or wait for a DeliveryCredit.
    const SessionParameters countedPkg = counted(withPackage(readySession()), 0);
    SessionParameters bonusJustOver = readySession();
    bonusJustOver.requiredMs = 120'000;
    // The fixture has 900 ms recorded. A tick 119,100 ms later reaches the required 120,000
    // exactly, leaving 60,001 ms of bonus, which rounds up to 2 minutes.
    bonusJustOver.bonusOverrideMs = 60'001;
    FinishedClip noVideo = cleanClip(20'000);
    // Otherwise a clean clip, so the missing video alone causes the different outcome.
    noVideo.hasVideo = false;
    // The rows rely on the fixture's clock: recording has run for 900 ms when atRecording()
    // returns. Stopping 600,000 ms later is therefore past the nominal length and is reported as
    // the time limit, although the participant confirmed the stop.
    run({
        {"no first frame 9999 ms after capture started is still fine",
         [] {
             Driver d = startingWithoutVerification();
             // No first frame is sent on purpose. The ten seconds count from the start of capture,
             // and the limit is reached at exactly 10,000 ms.
             d.apply(ev::CaptureStarted{});
             return d;
         },
         ev::Tick{},
         9999,
         S::recording,
         noBanner,
         {}},
        {"no first frame 10000 ms after capture started is a stream error",
         [] {
             Driver d = startingWithoutVerification();
             d.apply(ev::CaptureStarted{});
             return d;
         },
         ev::Tick{},
         10'000,
         S::stopping,
         noBanner,
         {fx::StopCapture{StopReason::streamError}}},
        {"a second first frame does not restart the clock",
         [] { return atRecording(readySession()); },
         ev::FirstFrame{5'000'000},
         0,
         S::recording,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.timeline()->recordedMs(1'001'000), 900); }},
        {"stop after the nominal length is the time limit",
         [] { return atRecording(readySession()); },
         ev::StopConfirmed{},
         600'000,
         S::stopping,
         noBanner,
         {fx::StopCapture{StopReason::timeLimit}}},
        {"quit while recording interrupts it",
         [] { return atRecording(readySession()); },
         ev::QuitRequested{},
         0,
         S::stopping,
         noBanner,
         {fx::StopCapture{StopReason::processInterrupted}}},
        {"an automatic stop while recording",
         [] { return atRecording(readySession()); },
         ev::CaptureAutoStopped{StopReason::storageLow},
         0,
         S::stopping,
         noBanner,
         {fx::StopCapture{StopReason::storageLow}}},
        {"focus lost while paused by hand does nothing",
         [] { return paused(PauseKind::manual); },
         ev::GameFocus{false},
         100,
         S::recording,
         noBanner,
         {}},
        {"pause pressed during an automatic pause makes it manual",
         [] { return paused(PauseKind::automatic); },
         ev::PausePressed{},
         100,
         S::recording,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.pauseKind(), PauseKind::manual); }},
        {"the game in front 1999 ms after the resume request resumes",
         [] { return resumeAsked(); },
         ev::GameFocus{true},
         1999,
         S::recording,
         noBanner,
         {fx::ResumeCapture{}}},
        {"the game in front 2000 ms after the resume request only lapses it",
         [] { return resumeAsked(); },
         ev::GameFocus{true},
         2000,
         S::recording,
         nt::ResumeFocusTimedOut{},
         {},
         [](const RecorderFlow& f) {
             // The game came forward too late, so the recording stays paused and the wait is over.
             // Resuming by surprise is avoided; the participant has to ask again.
             EXPECT_TRUE(f.timeline()->isPaused());
             EXPECT_FALSE(f.isWaitingForResumeFocus());
         }},
        {"a lapsed request is asked again and its banner cleared",
         [] {
             Driver d = resumeAsked();
             // 2,500 ms is past the 2,000 ms limit, so the request lapses and its banner appears
             // before the row presses resume. The new press only brings the game forward; capture
             // resumes once it has the focus.
             d.apply(ev::Tick{}, 2500);
             return d;
         },
         ev::ResumePressed{},
         100,
         S::recording,
         noBanner,
         {fx::BringGameToFront{}}},
        {"resume with the pause budget used up stops with the pause timeout",
         [] { return paused(PauseKind::manual); },
         ev::ResumePressed{},
         300'000,
         S::stopping,
         noBanner,
         {fx::StopCapture{StopReason::pauseTimeout}}},
        {"a bonus with 60001 ms left shows 2 minutes",
         [&] { return atRecording(bonusJustOver); },
         ev::Tick{},
         119'100,
         S::recording,
         nt::Bonus{2},
         {}},
        {"a finished clip without video: no credit, no release, no send",
         [&] {
             Driver d = atRecording(withPackage(readySession()));
             d.apply(ev::StopConfirmed{}, 20'000);
             return d;
         },
         ev::CaptureFinished{noVideo},
         0,
         S::summary,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The participant stopped normally, yet a clip without video is unusable. The flow
             // replaces the reason with a writer error in both places, so the summary and the flow
             // agree.
             EXPECT_EQ(f.summary()->stopReason, StopReason::writerError);
             EXPECT_EQ(f.stopReason(), StopReason::writerError);
             EXPECT_EQ(f.creditedMs(), 0);
         }},
        {"a clip with errors after a local stop is not credited",
         [] {
             Driver d = atRecording(readySession());
             // The stop itself was ordinary. The clip's 20,000 ms stay uncredited because it was
             // finished with errors.
             d.apply(ev::StopConfirmed{}, 20'000);
             return d;
         },
         ev::CaptureFinished{FinishedClip{20'000, 0, "/rec/x.mp4", 10, true, true}},
         0,
         S::summary,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.creditedMs(), 0); }},
        {"a pause timeout keeps the delivered game and sends",
         [&] {
             Driver d = atRecording(countedPkg);
             // Pausing after another second leaves 900 + 1000 = 1900 ms recorded, the length of
             // the clip in this row. The 300,000 ms tick then uses up the pause budget and stops
             // the recording.
             d.apply(ev::PausePressed{}, 1000);
             d.apply(ev::Tick{}, 300'000);
             return d;
         },
         ev::CaptureFinished{cleanClip(1900)},
         0,
         S::sending,
         noBanner,
         {fx::SendRecordings{}}},
        {"after a kept game, continuing opens the installed copy",
         [&] {
             Driver d = atRecording(countedPkg);
             d.apply(ev::PausePressed{}, 1000);
             d.apply(ev::Tick{}, 300'000);
             d.apply(ev::CaptureFinished{cleanClip(1900)});
             // The accepted time does not complete the session, so the flow returns to the summary
             // and offers to continue.
             d.apply(ev::SendFinished{pendingFacts(1900)});
             return d;
         },
         ev::ContinueRecording{},
         0,
         S::install,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // A pause timeout does not release the game, so continuing finds the copy installed.
             // The finished summary is dropped, as a new recording will write its own.
             EXPECT_EQ(f.installStep(), InstallStep::installed);
             EXPECT_EQ(f.summary(), std::nullopt);
         }},
        {"after a released game, continuing installs again",
         [&] {
             // Here the participant ended the recording, and the game was released with it.
             // Continuing therefore starts from a fresh install.
             Driver d = summaryAfter(countedPkg, ev::StopConfirmed{}, cleanClip(20'000));
             d.apply(ev::SendFinished{pendingFacts(20'000)});
             return d;
         },
         ev::ContinueRecording{},
         0,
         S::install,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.installStep(), InstallStep::ready); }},
        {"a negative platform credit counts as none",
         [&] {
             // A stream error leaves the flow on the summary instead of sending by itself, which
             // gives the platform's credit a stage to arrive at.
             return summaryAfter(countedPkg, ev::CaptureAutoStopped{StopReason::streamError},
                                 cleanClip(20'000));
         },
         ev::DeliveryCredit{-5},
         0,
         S::summary,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // The credit is raised to zero and not rejected. The flow and its summary each hold
             // the figure, and both must change together.
             EXPECT_EQ(f.creditedMs(), 0);
             EXPECT_EQ(f.summary()->creditedMs, 0);
         }},
        {"the platform credit updates the summary",
         [&] {
             // The platform's 45,000 replaces the figure on the summary and is not added to the
             // clip's 20,000. In the row below, a session that counts locally keeps its own
             // 30,000.
             return summaryAfter(countedPkg, ev::CaptureAutoStopped{StopReason::streamError},
                                 cleanClip(20'000));
         },
         ev::DeliveryCredit{45'000},
         0,
         S::summary,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.summary()->creditedMs, 45'000); }},
        {"a credit for a session that counts locally is ignored",
         [] { return atSummary(readySession()); },
         ev::DeliveryCredit{45'000},
         0,
         S::summary,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.creditedMs(), 30'000); }},
    });
}

// --- Sending, notes, questionnaire and done ---------------------------------

TEST(FlowEdges, SendingAndFeedback) {
    // Notes are owed and no questionnaire, so a flow that reaches notes has just one step left
    // before done.
    DeliveryFacts notesFacts = receipt(true, false);
    run({
        {"send pressed in holding without a pending delivery is ignored",
         [] {
             SessionParameters s = readySession();
             // Without a build the redeemed session waits in holding. No delivery is pending, so
             // pressing send has nothing to act on.
             s.readiness = SessionReadiness::noBuild;
             return redeemed(s);
         },
         ev::SendPressed{},
         0,
         S::holding,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.holdingReason(), HoldingReason::noBuild); }},
        {"a delivery that calls for nothing returns to the summary",
         [] {
             Driver d = atSummary(readySession());
             // Sending remembers the stage it began from. Once the result has been handled, that
             // origin must be empty again, or a later send could return to the wrong place.
             d.apply(ev::SendPressed{});
             return d;
         },
         ev::SendFinished{pendingFacts(0)},
         0,
         S::summary,
         noBanner,
         {},
         [](const RecorderFlow& f) { EXPECT_EQ(f.sendOrigin(), std::nullopt); }},
        {"a failed send from holding returns there with the error",
         [] { return redeemed(pendingDelivery()); },
         ev::SendFailed{PlatformError::offline()},
         0,
         S::holding,
         noBanner,
         {},
         [](const RecorderFlow& f) {
             // In holding the error is kept as state for the screen and not shown as a banner. The
             // progress is cleared, so the screen cannot look as if it were still uploading.
             EXPECT_EQ(f.deliveryError(), PlatformError::offline());
             EXPECT_EQ(f.sendProgress(), std::nullopt);
         }},
        {"after a failed send nothing starts by itself",
         [] {
             Driver d = holdingSendFailed();
             // Parks the flow after the failure. The grant that follows would start a pending
             // delivery that had not been tried, but here the stored error holds it back until the
             // participant presses send.
             d.apply(ev::Permissions{noScreen()});
             return d;
         },
         ev::Permissions{granted()},
         0,
         S::holding,
         noBanner,
         {}},
        {"sending again clears the error",
         [] { return holdingSendFailed(); },
         ev::SendPressed{},
         0,
         S::sending,
         noBanner,
         {fx::SendRecordings{}},
         [](const RecorderFlow& f) { EXPECT_EQ(f.deliveryError(), std::nullopt); }},
        {"a delivery that needs notes releases the delivered game",
         [] {
             // The package matters here: the delivery ends the need for the game, so its release
             // goes out on the way to notes.
             Driver d = atSummary(withPackage(readySession()));
             d.apply(ev::SendPressed{});
             return d;
         },
         ev::SendFinished{notesFacts},
         0,
         S::notes,
         noBanner,
         {fx::ReleaseGame{}}},
        {"notes saved while on the questionnaire are ignored",
         [] {
             Driver d = atNotes(readySession());
             // The first save moves on to the questionnaire. A second one, arriving late and
             // claiming that nothing is owed, must not skip it.
             d.apply(ev::NotesSaved{receipt(false, true)});
             return d;
         },
         ev::NotesSaved{receipt(false, false)},
         0,
         S::questionnaire,
         noBanner,
         {}},
        {"a retried feedback on done reopens the questionnaire",
         [] {
             Driver d = atNotes(readySession());
             // Nothing was owed, so the flow is already on done. The retried feedback brings newer
             // facts, and these lead back to a questionnaire that is due after all.
             d.apply(ev::NotesSaved{receipt(false, false)});
             return d;
         },
         ev::FeedbackRetried{receipt(false, true)},
         0,
         S::questionnaire,
         noBanner,
         {}},
        {"a refused feedback for an ended session changes nothing",
         [] { return atNotes(readySession()); },
         ev::FeedbackRefused{PlatformError::sessionEnded()},
         0,
         S::notes,
         noBanner,
         {}},
        {"a replaced code refused on notes ends the session",
         [] { return atNotes(withPackage(readySession())); },
         ev::FeedbackRefused{PlatformError::codeReplaced("new code")},
         0,
         S::accessCode,
         nt::CodeReplaced{"new code"},
         {fx::ReleaseGame{}},
         [](const RecorderFlow& f) {
             EXPECT_EQ(f.summary(), std::nullopt);
             // The replacement is stored beside the banner, so the reason and its text remain
             // available as state after the session is gone.
             EXPECT_EQ(f.unavailable(), UnavailableKind{unavailable_kind::Replaced{"new code"}});
         }},
    });

    // A send that began by itself from the summary of an onboarding forgets
    // the completed guide once the delivery moves on.
    SessionParameters onb = counted(onboarding(), 0);
    // The zero removes the countdown. Because the platform counts the time, the send later starts
    // without a press.
    Driver d = redeemed(onb, 0);
    d.apply(ev::GuideWatchPressed{});
    const GuideAttempt attempt = currentAttempt(d);
    d.apply(ev::GuideDownloaded{attempt});
    d.apply(ev::GuideEnded{attempt});
    // The guide asks for all its confirmations before it can be continued. Looping over allCases
    // keeps this correct when one is added.
    for (GuideTick tick : guide_tick::allCases) d.apply(ev::GuideTicked{tick, true});
    d.apply(ev::GuideContinuePressed{});
    // Makes sure the hash was really stored; without this, the empty value expected at the end
    // would prove nothing.
    ASSERT_EQ(d.flow.guideDoneSha(), std::string(64, 'a'));
    d.apply(ev::BriefingAccepted{});
    // This onboarding has no package, so the briefing leads to the game choice and no install has
    // to be played through.
    d.apply(ev::GameChosen{game()});
    d.apply(ev::StartPressed{});
    d.apply(ev::CaptureStarted{});
    // The first frame is stamped with the current time, so the whole 180,000 ms of the next tick
    // count as recorded.
    d.apply(ev::FirstFrame{d.now});
    // One late tick jumps past the bonus straight to the hard stop.
    d.expect(ev::Tick{}, 180'000, S::stopping, nt::WarningBeforeRequired{},
             {fx::StopCapture{StopReason::timeLimit}});
    d.expect(ev::CaptureFinished{cleanClip(180'000)}, 0, S::sending, noBanner,
             {fx::SendRecordings{}});
    DeliveryFacts facts = receipt(true, false);
    // No ReleaseGame is expected, since the game was chosen by the participant and not delivered.
    d.expect(ev::SendFinished{facts}, 0, S::notes, noBanner, {});
    // With the delivery accepted, the completed guide is forgotten, so it cannot stand in for a
    // guide asked for later.
    EXPECT_EQ(d.flow.guideDoneSha(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::flow_test
