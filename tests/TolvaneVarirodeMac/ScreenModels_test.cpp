/*
 * Checks how plain input values, such as notices, flow stages, permission snapshots and session
 * data, become the models and texts that the screens show. A typical test fills an input, calls a
 * static make function or a text helper, and compares the returned value. Texts are mostly
 * compared as key plus arguments, so those checks need no string table. The tests that resolve
 * texts install a table first and put an empty one back at the end, because that table is shared.
 * The update and guide tests first drive a stateful object through its steps, and there the order
 * of calls decides the result.
 */
#include "TolvaneVarirodeMac/Screens/ScreenModels.hpp"

#include <gtest/gtest.h>

#include <locale>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane::screens {
namespace {

using Args = std::vector<Strings::Argument>;
namespace n = flow_notice;

// Builds an expected text without looking it up, so a comparison checks the key and its arguments,
// not the wording. Rewording a string therefore breaks none of these comparisons, while renaming a
// key does.
ScreenText key(std::string k, Args a = {}) { return ScreenText::of(std::move(k), std::move(a)); }

TEST(NoticeText, EveryNoticeHasItsKeyAndServerTextsPassUnchanged) {
    // Holds a tag, an entity and bold markers, so stripping, unescaping or markup handling of a
    // server text would make the comparison fail.
    const std::string markup = "<b>Closed</b> &amp; **gone**";
    // An optional payload decides between the two forms. Without a server text, WrongPlatform and
    // CodeReplaced fall back to a key; with one, the text replaces the key entirely. The minutes
    // of RateLimited go into a separate suffix, so 7 gives " (7 min)" and the argument list stays
    // empty. Several notices share code.err.unavailable, so a key does not identify its notice.
    const std::vector<std::pair<FlowNotice, ScreenText>> cases = {
        {n::RateLimited{std::nullopt}, key("code.err.rateLimit")},
        {n::RateLimited{7}, {"code.err.rateLimit", {}, false, " (7 min)"}},
        {n::WrongPlatform{}, key("code.err.wrongPlatform")},
        {n::WrongPlatform{markup}, ScreenText::plain(markup)},
        {n::CodeReplaced{}, key("code.err.replaced")},
        {n::CodeReplaced{"Use XK4P2Q"}, ScreenText::plain("Use XK4P2Q")},
        {n::AgreementNotSigned{}, key("code.err.notSigned")},
        {n::CodeClosed{CodeClosure::participationClosed}, key("code.err.closed")},
        {n::CodeClosed{CodeClosure::sessionRecordingDone}, key("code.err.recordingDone")},
        {n::CodeClosed{CodeClosure::onboardingDone}, key("code.err.onboardingDone")},
        {n::CodeClosed{CodeClosure::onboardingInReview}, key("code.err.onboardingReview")},
        {n::CodeClosed{CodeClosure::playWindowEnded}, key("code.err.windowEnded")},
        {n::SessionUnsupported{UnsupportedReason::notForThisPlatform}, key("code.err.notForMac")},
        {n::SessionUnsupported{UnsupportedReason::guidedByQa}, key("code.err.guided")},
        {n::SessionUnsupported{UnsupportedReason::missingDuration}, key("code.err.duration")},
        {n::SessionUnsupported{UnsupportedReason::timeCapped}, key("code.err.capped")},
        {n::Bonus{3}, key("code.err.unavailable")},
        {n::CodeMalformed{}, key("code.err.malformed")},
        {n::CodeRejected{}, key("code.err.rejected")},
        {n::Offline{}, key("code.err.offline")},
        {n::PlatformUnavailable{}, key("code.err.unavailable")},
        {n::SessionChanged{}, key("code.err.sessionChanged")},
        {n::ConsentOutdated{}, key("code.err.consentOutdated")},
        {n::ConsentIncomplete{}, key("code.err.consentIncomplete")},
        {n::ServerNotReady{}, key("code.err.serverNotReady")},
        {n::RequestFailed{}, key("code.err.failed")},
        {n::SessionEnded{}, key("code.err.sessionEnded")},
        {n::GameGone{}, key("code.err.unavailable")},
        {n::NotEnoughSpace{}, key("code.err.unavailable")},
        {n::StartFailed{}, key("code.err.unavailable")},
        {n::ResumeFocusTimedOut{}, key("code.err.unavailable")},
        {n::WarningBeforeRequired{}, key("code.err.unavailable")},
    };
    // The description goes into the failure message because rows with the same expected key would
    // otherwise be hard to tell apart.
    for (const auto& [notice, expected] : cases) {
        EXPECT_EQ(noticeText(notice), expected) << describe(notice);
    }
}

TEST(NoticeText, MinutesFollowTheLookedUpTextNotAFormat) {
    // The placeholder in this text is deliberate. No argument is passed, so "%@" has to survive,
    // and " (12 min)" is appended after the lookup. If the minutes were a format argument, the
    // result would contain "Wait 12" instead.
    Strings::install(Strings({{"code.err.rateLimit", "Wait %@"}}, std::locale::classic()));
    EXPECT_EQ(noticeText(n::RateLimited{12}).resolved(), "Wait %@ (12 min)");
    // A server text is never looked up, even when it names a key.
    EXPECT_EQ(noticeText(n::CodeReplaced{"code.err.rateLimit"}).resolved(), "code.err.rateLimit");
    // Puts an empty table back so that later tests in the same process do not see this one. The
    // checks above use EXPECT, which carries on after a failure, so this line is still reached.
    Strings::install(Strings());
}

TEST(RootModel, RoutesEveryStageAndGatesOnTheUpdate) {
    // Several stages can share a screen: countdown and starting stay on ready, and stopping stays
    // on recording. The other rows map a stage to the screen of the same name.
    const std::vector<std::pair<FlowStage, ScreenKind>> stages = {
        {FlowStage::permissions, ScreenKind::permissions},
        {FlowStage::accessCode, ScreenKind::accessCode},
        {FlowStage::consent, ScreenKind::consent},
        {FlowStage::guide, ScreenKind::guide},
        {FlowStage::briefing, ScreenKind::briefing},
        {FlowStage::install, ScreenKind::install},
        {FlowStage::chooseGame, ScreenKind::chooseGame},
        {FlowStage::ready, ScreenKind::ready},
        {FlowStage::countdown, ScreenKind::ready},
        {FlowStage::starting, ScreenKind::ready},
        {FlowStage::holding, ScreenKind::holding},
        {FlowStage::recording, ScreenKind::recording},
        {FlowStage::stopping, ScreenKind::recording},
        {FlowStage::summary, ScreenKind::summary},
        {FlowStage::sending, ScreenKind::sending},
        {FlowStage::notes, ScreenKind::notes},
        {FlowStage::questionnaire, ScreenKind::questionnaire},
        {FlowStage::done, ScreenKind::done},
    };
    for (const auto& [stage, screen] : stages) {
        RootInput input;
        input.stage = stage;
        input.activity = {stage, false};
        EXPECT_EQ(RootModel::make(input).screen, screen);
        // A blocking update wins over the stage, even during recording: the gate goes up and no
        // screen is given at all.
        input.updateBlocksAccess = true;
        const auto gated = RootModel::make(input);
        EXPECT_TRUE(gated.updateGate);
        EXPECT_FALSE(gated.screen.has_value());
        // The same input is reused, so this flag must be cleared first. Otherwise the next check
        // would pass because of the block and would not show that updateHarness raises the gate by
        // itself.
        input.updateBlocksAccess = false;
        input.updateHarness = true;
        EXPECT_TRUE(RootModel::make(input).updateGate);
    }

    // The stage alone would route to the access code screen. A set unavailable kind overrides it.
    RootInput code;
    code.stage = FlowStage::accessCode;
    code.unavailable = unavailable_kind::Closed{CodeClosure::playWindowEnded};
    EXPECT_EQ(RootModel::make(code).screen, ScreenKind::unavailable);
}

TEST(RootModel, BannerOnlyOnTheFirstStagesWithoutWorkForOfferedOrFailedUpdates) {
    const RecorderUpdateFlow::State available = RecorderUpdateFlow::Available{{"2.0.0", "", 0, ""}};
    const RecorderUpdateFlow::State failed =
        RecorderUpdateFlow::Failed{RecorderUpdateFlow::Failure::install};
    struct Case {
        FlowStage stage;
        bool work;
        RecorderUpdateFlow::State state;
        bool banner;
    };
    // The banner needs an early stage, no work in progress, and an offered or failed update, all
    // at once. The rows that expect no banner each change one condition of the first row: the work
    // flag, the stage, or the update state.
    const std::vector<Case> cases = {
        {FlowStage::accessCode, false, available, true},
        {FlowStage::permissions, false, failed, true},
        {FlowStage::accessCode, true, available, false},
        {FlowStage::consent, false, available, false},
        {FlowStage::accessCode, false, RecorderUpdateFlow::Checking{}, false},
        {FlowStage::accessCode, false, RecorderUpdateFlow::Idle{}, false},
    };
    for (const auto& c : cases) {
        RootInput input;
        input.stage = c.stage;
        input.activity = {c.stage, c.work};
        input.updateState = c.state;
        EXPECT_EQ(RootModel::make(input).updateBanner, c.banner) << flow_stage::rawValue(c.stage);
    }
}

TEST(UpdateScreenModel, StatesGiveTheirTextsAndActions) {
    using A = UpdateScreenModel::Action;
    const RecorderRelease release{"2.4.1", "", 0, ""};
    // Takes a flow from version 1.0.0 through a finished check that found 2.4.1. The requirement
    // is set before the check, so the result arrives while it already applies, and 2.4.1 satisfies
    // the required 2.0.0. EXPECT_TRUE is used because ASSERT_TRUE returns without a value, which
    // does not fit a lambda that returns the flow.
    const auto offered = [&](bool required) {
        RecorderUpdateFlow flow("1.0.0");
        if (required) flow.requireUpdate("2.0.0");
        const UpdateActivity idle{FlowStage::accessCode, false};
        EXPECT_TRUE(flow.beginCheck(RecorderUpdateFlow::Check::automatic, idle, 0));
        flow.finishCheck(release, idle);
        return flow;
    };
    auto model = UpdateScreenModel::make(offered(false), false);
    EXPECT_FALSE(model.title);
    EXPECT_EQ(model.text, key("update.available", {std::string("2.4.1")}));
    EXPECT_EQ(model.action, A::install);

    model = UpdateScreenModel::make(offered(true), true);
    EXPECT_TRUE(model.title);
    EXPECT_EQ(model.text, key("update.requiredVersion", {std::string("2.4.1")}));

    // This one flow object is carried through the following checks. With a requirement but no
    // check yet, the screen states the requirement without a version and offers no action, since
    // there is no release to install.
    RecorderUpdateFlow required("1.0.0");
    required.requireUpdate("2.0.0");
    model = UpdateScreenModel::make(required, true);
    EXPECT_EQ(model.text, key("update.required"));
    EXPECT_EQ(model.action, A::none);

    // Nothing acceptable with a requirement: unavailable, with retry.
    const UpdateActivity idle{FlowStage::accessCode, false};
    // Uses ASSERT because the checks below describe a running check and mean nothing if it did not
    // start.
    ASSERT_TRUE(required.beginCheck(RecorderUpdateFlow::Check::automatic, idle, 0));
    EXPECT_EQ(UpdateScreenModel::make(required, true).text, key("update.checking"));
    EXPECT_TRUE(UpdateScreenModel::make(required, true).progress);
    // The banner placement shows nothing while checking.
    EXPECT_FALSE(UpdateScreenModel::make(required, false).text.has_value());
    required.finishCheck(std::nullopt, idle);
    model = UpdateScreenModel::make(required, true);
    EXPECT_EQ(model.text, key("update.unavailable"));
    EXPECT_EQ(model.action, A::retry);

    // A flow with no requirement and no check has nothing to report, so the banner gets no text.
    EXPECT_FALSE(UpdateScreenModel::make(RecorderUpdateFlow("1.0.0"), false).text.has_value());
}

TEST(AccessCodeModel, BusyStateNoticeAndDevelopmentLabel) {
    // The input is filled by position: notice, busy flag, endpoint, then a second flag. Both flags
    // are bool, so swapping them would still compile and quietly change what is tested.
    auto model = AccessCodeModel::make(
        {n::RateLimited{3}, false, MacEndpoint{MacEndpoint::Production{}}, false});
    EXPECT_TRUE(model.continueEnabled);
    EXPECT_FALSE(model.checking);
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(model.notice.has_value());
    EXPECT_EQ(model.notice->suffix, " (3 min)");
    EXPECT_FALSE(model.devLabel.has_value());

    model = AccessCodeModel::make({std::nullopt, true, MacEndpoint{MacEndpoint::StandIn{}}, true});
    EXPECT_FALSE(model.continueEnabled);
    EXPECT_TRUE(model.checking);
    EXPECT_FALSE(model.notice.has_value());
    EXPECT_EQ(model.devLabel, key("code.dev"));

    // The port becomes a string argument, so 8123 is expected as "8123" and not as an integer like
    // the minute counts elsewhere.
    model =
        AccessCodeModel::make({std::nullopt, false, MacEndpoint{MacEndpoint::Local{8123}}, true});
    EXPECT_EQ(model.devLabel, key("code.dev.local", {std::string("8123")}));
}

TEST(UnavailableModel, TitlesAndMessages) {
    namespace u = unavailable_kind;
    // The messages reuse the keys of the matching notices; only the titles belong to this screen.
    // A closed and a replaced code share one title, and a server text changes the message but not
    // the title.
    const std::vector<std::pair<UnavailableKind, UnavailableModel>> cases = {
        {u::Unsupported{UnsupportedReason::guidedByQa}, {"un.title", key("code.err.guided")}},
        {u::Closed{CodeClosure::onboardingInReview},
         {"un.closedTitle", key("code.err.onboardingReview")}},
        {u::Replaced{std::nullopt}, {"un.closedTitle", key("code.err.replaced")}},
        {u::Replaced{"Your new code is in the e-mail"},
         {"un.closedTitle", ScreenText::plain("Your new code is in the e-mail")}},
    };
    for (const auto& [kind, expected] : cases) EXPECT_EQ(UnavailableModel::make(kind), expected);
}

TEST(PermissionsModel, EachStateSaysWhatThisDesktopNeedsAndWhatToCheck) {
    struct Case {
        PermissionSnapshot snapshot;
        PermissionRowModel screen, microphone;
    };
    // The fields are the granted flag, the state key, the need key and the hint key. The hint is
    // empty once the permission is granted, because nothing is left to check.
    const PermissionRowModel screenReady{true, "permissions.state.ready", "permissions.screen.need",
                                         ""};
    const PermissionRowModel screenMissing{false, "permissions.state.missing",
                                           "permissions.screen.need", "permissions.screen.missing"};
    const std::string micNeed = "permissions.mic.need";
    // Only denied has its own microphone state and hint. Restricted and notDetermined both count
    // as missing. The screen and microphone rows are worked out separately, so one can be ready
    // while the other is not.
    const std::vector<Case> cases = {
        {{true, MicrophoneState::authorized},
         screenReady,
         {true, "permissions.state.ready", micNeed, ""}},
        {{true, MicrophoneState::denied},
         screenReady,
         {false, "permissions.state.refused", micNeed, "permissions.mic.refused"}},
        {{false, MicrophoneState::restricted},
         screenMissing,
         {false, "permissions.state.missing", micNeed, "permissions.mic.missing"}},
        {{false, MicrophoneState::notDetermined},
         screenMissing,
         {false, "permissions.state.missing", micNeed, "permissions.mic.missing"}},
    };
    for (const auto& c : cases) {
        const auto model = PermissionsModel::make(c.snapshot, false);
        EXPECT_EQ(model.screen, c.screen);
        EXPECT_EQ(model.microphone, c.microphone);
        EXPECT_FALSE(model.recordingSaved);
    }
    // The saved flag is passed through whatever the permissions are; here the screen permission is
    // missing and the flag still holds.
    EXPECT_TRUE(PermissionsModel::make({false, MicrophoneState::authorized}, true).recordingSaved);
}

// Gives the smallest session these tests need. Consent, delivery, the pending flag and the pause
// override keep their defaults, so a test that depends on one sets it on its own copy.
SessionParameters session(std::string codeName = "XK4P2Q") {
    SessionParameters s;
    s.participationId = "p1";
    s.codeName = std::move(codeName);
    s.gameName = "Harbor Lights";
    return s;
}

TEST(HoldingModel, HoldingPageByReasonCodeNameAndRefresh) {
    auto model =
        HoldingModel::make({session(), HoldingReason::noBuild, n::Offline{}, true, {}, {}});
    EXPECT_FALSE(model.pendingDelivery);
    EXPECT_EQ(model.titleKey, "code.hold.noBuild.title");
    EXPECT_EQ(model.bodyKey, "code.hold.noBuild.body");
    EXPECT_EQ(model.accepted, key("code.hold.accepted", {std::string("XK4P2Q")}));
    EXPECT_EQ(model.notice, key("code.err.offline"));
    // Refresh is off because a check is already running; the same input flag sets checking.
    EXPECT_FALSE(model.refreshEnabled);
    EXPECT_TRUE(model.checking);

    // Without a reason the page falls back to the general steps title. An empty code name drops
    // the accepted line, so no sentence appears with a gap in it.
    model = HoldingModel::make({session(""), std::nullopt, std::nullopt, false, {}, {}});
    EXPECT_EQ(model.titleKey, "code.hold.steps.title");
    EXPECT_FALSE(model.accepted.has_value());
    // Only spaces is not empty.
    EXPECT_TRUE(HoldingModel::make({session("  "), {}, {}, false, {}, {}}).accepted.has_value());
}

TEST(HoldingModel, PendingDeliveryStatusAndButtons) {
    using F = HoldingModel::FirstButton;
    auto pending = session();
    pending.deliveryPending = true;
    // Has 90,000 ms of the 300,000 ms needed, which leaves 210,000 ms, shown as 3:30. The trailing
    // underscore is there because short is a keyword.
    DeliveryFacts short_;
    short_.acceptedActiveMs = 90'000;
    short_.minimumActiveMs = 300'000;
    // Here the accepted time exceeds the minimum, so the difference is -100,000 ms and is shown as
    // 0:00. The first button stays refresh because minimumReached is still false: that flag
    // decides, not the two times.
    DeliveryFacts over = short_;
    over.acceptedActiveMs = 400'000;
    // Keeps the short times but sets the flag, so the status moves on to waiting for the receipt.
    DeliveryFacts reached = short_;
    reached.minimumReached = true;
    // A receipt ends the waiting, so the status line disappears.
    DeliveryFacts delivered = reached;
    delivered.receiptId = "r-1";
    struct Case {
        std::optional<DeliveryFacts> facts;
        std::optional<PlatformError> error;
        std::optional<DeliveryStatusLine> status;
        F first;
    };
    // An error takes priority over the facts: the last row has 3:30 remaining but shows the reauth
    // line. An ended session also leaves no first button, whereas being offline keeps send
    // available.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, F::send},
        {short_, std::nullopt, DeliveryStatusLine{key("delivery.remaining", {std::string("3:30")})},
         F::refresh},
        {over, std::nullopt, DeliveryStatusLine{key("delivery.remaining", {std::string("0:00")})},
         F::refresh},
        {reached, std::nullopt, DeliveryStatusLine{key("delivery.waitReceipt")}, F::send},
        {delivered, std::nullopt, std::nullopt, F::send},
        {std::nullopt, PlatformError::offline(), DeliveryStatusLine{key("delivery.failed"), true},
         F::send},
        {short_, PlatformError::sessionEnded(), DeliveryStatusLine{key("delivery.reauth"), true},
         F::none},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto model =
            HoldingModel::make({pending, std::nullopt, std::nullopt, false, c.facts, c.error});
        EXPECT_TRUE(model.pendingDelivery);
        EXPECT_EQ(model.status, c.status) << i;
        EXPECT_EQ(model.first, c.first) << i;
    }
}

TEST(BriefingModel, LengthPauseAndTerms) {
    // Whole minutes are shown as minutes, with a separate key for exactly one. Other lengths are
    // given in seconds, so 90,000 ms is 90 seconds and not one and a half minutes. 1,500 ms
    // becomes 2, so the part second is not cut off, and zero uses the plural key.
    const std::vector<std::pair<std::int64_t, ScreenText>> lengths = {
        {1'800'000, key("brief.record.minutes", {std::int64_t{30}})},
        {60'000, key("brief.record.minute")},
        {90'000, key("brief.record.seconds", {std::int64_t{90}})},
        {1'500, key("brief.record.seconds", {std::int64_t{2}})},
        {1'000, key("brief.record.second")},
        {0, key("brief.record.seconds", {std::int64_t{0}})},
    };
    for (const auto& [ms, text] : lengths) EXPECT_EQ(BriefingModel::lengthText(ms), text) << ms;

    // Without an override the limit shown is 5:00. From one hour on, an hours field appears, so
    // 3,600,000 ms reads 1:00:00.
    const std::vector<std::pair<std::optional<std::int64_t>, std::string>> pauses = {
        {120'000, "2:00"}, {std::nullopt, "5:00"}, {3'600'000, "1:00:00"}};
    for (const auto& [override_, shown] : pauses) {
        auto s = session();
        s.pauseLimitOverrideMs = override_;
        EXPECT_EQ(BriefingModel::make(s).pause, key("brief.pause", {shown}));
    }
    auto withBuild = session();
    // A session that brings its own build hides the terms. Without a build, or without any
    // session, they are shown.
    withBuild.delivery = GameDeliveryInfo{"Harbor.app", 1, 1, std::string(64, 'a')};
    EXPECT_FALSE(BriefingModel::make(withBuild).showTerms);
    EXPECT_TRUE(BriefingModel::make(session()).showTerms);
    const auto none = BriefingModel::make(std::nullopt);
    EXPECT_TRUE(none.showTerms);
    EXPECT_FALSE(none.game.has_value());
}

// Box ids come from the position, b0, b1 and so on, and the consent tests tick boxes by these ids.
// The second document has no URL on purpose, to test that it is left out.
ConsentRequest request(std::vector<std::string> boxTexts) {
    ConsentRequest r;
    r.contextKey = "ctx-1";
    r.durationMinutes = 45;
    r.documents = {
        {"terms", "1", "Terms of participation", URL::parse("https://example.test/terms")},
        {"privacy", "1", "Privacy", std::nullopt}};
    for (std::size_t i = 0; i < boxTexts.size(); ++i) {
        r.boxes.push_back({"b" + std::to_string(i), boxTexts[i]});
    }
    return r;
}

TEST(ConsentModel, ConfirmOnlyWhenEveryBoxOfThisContextIsTicked) {
    auto s = session();
    s.consent = request({"I agree to the **recording** terms", "Unmatched ** marker", "Third"});
    // Ticks carry the key of the context they were made in. It matches the request here, so the
    // two ticks count, but the third box is still open and confirm stays off.
    ConsentTicks ticks;
    ticks.contextKey = "ctx-1";
    ticks.ticked = {"b0", "b1"};
    auto model = ConsentModel::make({s, ticks, false, false, std::nullopt});
    EXPECT_FALSE(model.confirmEnabled);
    ASSERT_EQ(model.boxes.size(), 3u);
    EXPECT_TRUE(model.boxes[0].ticked);
    // Markers are removed only in pairs, and the text between them becomes a bold piece. The
    // accessible text is the same sentence without markers. A lone marker, as in the second box,
    // stays in the text as written.
    EXPECT_EQ(model.boxes[0].pieces,
              (std::vector<BoldMarkup::Piece>{
                  {"I agree to the ", false}, {"recording", true}, {" terms", false}}));
    EXPECT_EQ(model.boxes[0].accessibleText, "I agree to the recording terms");
    EXPECT_EQ(model.boxes[1].pieces,
              (std::vector<BoldMarkup::Piece>{{"Unmatched ** marker", false}}));
    EXPECT_EQ(model.boxes[1].accessibleText, "Unmatched ** marker");
    // A document without a URL gives no line.
    ASSERT_EQ(model.documents.size(), 1u);
    EXPECT_EQ(model.documents[0].label,
              key("confirm.read", {std::string("Terms of participation")}));
    EXPECT_EQ(model.duration, key("confirm.duration", {std::int64_t{45}}));

    ticks.ticked.insert("b2");
    EXPECT_TRUE(ConsentModel::make({s, ticks, false, false, std::nullopt}).confirmEnabled);
    // With every box ticked, the fourth field alone still blocks confirm. The third field, tested
    // next, is the busy state, which also locks the boxes and the way back.
    EXPECT_FALSE(ConsentModel::make({s, ticks, false, true, std::nullopt}).confirmEnabled);
    model = ConsentModel::make({s, ticks, true, false, std::nullopt});
    EXPECT_FALSE(model.confirmEnabled);
    EXPECT_FALSE(model.backEnabled);
    EXPECT_FALSE(model.boxesEnabled);
    EXPECT_TRUE(model.busy);

    // Ticks of an older context do not count.
    ticks.contextKey = "ctx-0";
    model = ConsentModel::make({s, ticks, false, false, std::nullopt});
    EXPECT_FALSE(model.confirmEnabled);
    EXPECT_FALSE(model.boxes[0].ticked);
}

TEST(ConsentModel, NoBoxesGameNameAndDuration) {
    auto s = session();
    // With no boxes there is nothing left to tick, so confirm is enabled even with empty ticks
    // that name no context.
    s.consent = request({});
    // Zero minutes gives no duration line.
    s.consent->durationMinutes = 0;
    // A name made only of spaces counts as missing here, unlike the code name on the holding page.
    // A name with other characters keeps its outer spaces, as the last check shows.
    s.gameName = "   ";
    auto model = ConsentModel::make({s, {}, false, false, n::ConsentIncomplete{}});
    EXPECT_TRUE(model.confirmEnabled);
    EXPECT_FALSE(model.game.has_value());
    EXPECT_FALSE(model.duration.has_value());
    EXPECT_EQ(model.notice, key("code.err.consentIncomplete"));
    s.gameName = "  Harbor  ";
    EXPECT_EQ(ConsentModel::make({s, {}, false, false, {}}).game,
              key("confirm.game", {std::string("  Harbor  ")}));
}

TEST(GuideModel, PagesFollowTheGuideStage) {
    using P = GuideModel::Page;
    GuideScreen screen;
    EXPECT_EQ(GuideModel::make({screen, {}, {}}).page, P::intro);
    // Each watch call hands out an attempt, and the later events must name it. The optional is
    // checked first because those calls dereference it.
    const auto attempt = screen.watch("p1||abc");
    ASSERT_TRUE(attempt.has_value());
    auto model = GuideModel::make({screen, 0.42, "https://example.test/help"});
    EXPECT_EQ(model.page, P::downloading);
    EXPECT_EQ(model.progress, 0.42);
    screen.downloadFailed(*attempt);
    model = GuideModel::make({screen, {}, "https://example.test/help"});
    EXPECT_EQ(model.page, P::downloadFailed);
    EXPECT_FALSE(model.contactURL.has_value());  // never on the download variant

    // After a failure the same key can be watched again, which gives a new attempt to continue
    // with.
    const auto second = screen.watch("p1||abc");
    ASSERT_TRUE(second.has_value());
    screen.downloaded(*second);
    model = GuideModel::make({screen, {}, {}});
    EXPECT_EQ(model.page, P::player);
    // The player page carries the current attempt, the same value that the playback events below
    // need.
    EXPECT_EQ(model.attempt, second);
    screen.playbackFailed(*second);
    model = GuideModel::make({screen, {}, "https://example.test/help"});
    EXPECT_EQ(model.page, P::playbackFailed);
    EXPECT_EQ(model.contactURL, "https://example.test/help");

    // This run plays to the end, which is what opens the check page. Only two of the three ticks
    // are set at first, so continuing stays blocked until the last one.
    const auto third = screen.watch("p1||abc");
    ASSERT_TRUE(third.has_value());
    screen.downloaded(*third);
    screen.ended(*third);
    screen.set(GuideTick::speakLoudly, true);
    screen.set(GuideTick::sayWhatYouThink, true);
    model = GuideModel::make({screen, {}, {}});
    EXPECT_EQ(model.page, P::check);
    // Has to stop the test on a wrong size, because the next line reads the third element.
    ASSERT_EQ(model.checks.size(), 3u);
    EXPECT_EQ(model.checks[2].key, "guide.check.describe");
    EXPECT_FALSE(model.canContinue);
    screen.set(GuideTick::describeWhatYouSee, true);
    EXPECT_TRUE(GuideModel::make({screen, {}, {}}).canContinue);
}

TEST(GuideModel, Clock) {
    // Part seconds are cut off, so 59.9 gives 0:59, and negative times are raised to 0:00. Minutes
    // never roll over into hours: 3600 seconds reads 60:00, unlike the pause text of the briefing.
    const std::vector<std::pair<double, std::string>> cases = {
        {59.9, "0:59"}, {75, "1:15"}, {3600, "60:00"}, {-3, "0:00"}, {0, "0:00"}, {180, "3:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(GuideModel::clock(seconds), text) << seconds;
    EXPECT_EQ(GuideModel::clockLine(0, 180),
              key("guide.clock", {std::string("0:00"), std::string("3:00")}));
}

TEST(ScreenText, PositionalArgumentsLetALanguageReorder) {
    // The numbers in the placeholders pick the argument, not their order in the text, so "a" and
    // "b" come out as "b then a". The %lld placeholder is paired with a 64-bit integer argument.
    Strings::install(
        Strings({{"two", "%2$@ then %1$@"}, {"n", "%lld items"}}, std::locale::classic()));
    EXPECT_EQ(key("two", {std::string("a"), std::string("b")}).resolved(), "b then a");
    EXPECT_EQ(key("n", {std::int64_t{4}}).resolved(), "4 items");
    // A missing text shows its key.
    EXPECT_EQ(key("missing.key").resolved(), "missing.key");
    // Removes the test strings again, for the same reason as in the rate limit test.
    Strings::install(Strings());
}

}  // namespace
}  // namespace tolvane::screens
