/*
 * Checks how an EnrollmentView is turned into session parameters or refused with a PlatformError.
 * SessionMapping::parameters looks for a closed scope first, then for an unsupported kind of
 * session, and only then asks the delivery rule it is given as a callback. Missing consent, an
 * unwired path or a missing build don't throw; they show up as a readiness value. The two view
 * builders give an open, supported starting point, and the table rows change the few fields that
 * matter to them.
 */
#include "TolvaneMacCore/Platform/SessionMapping.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

const UrlPolicy policy("varirode.tolvane.com");

// A session that passes both refusal tests: consent is confirmed, the duration is above one
// minute, and neither a cap nor a plan is set. Tests elsewhere rely on this, so a field added here
// that triggers a refusal would break them together.
EnrollmentView sessionView() {
    EnrollmentView view;
    view.participationId = "p-1";
    view.state = "consented";
    view.kind = "varirode";
    view.codeName = "Alpine";
    view.durationMinutes = 30;
    view.minimumActiveSeconds = 600;
    view.consentConfirmed = true;
    view.recordingContextId = "ctx-9";
    return view;
}

// Onboardings need a cap, which sessions must not have. The numbers agree with each other: the
// minimum of 300 seconds equals 5 minutes and lies below the cap of 330.
EnrollmentView onboardingView() {
    EnrollmentView view = sessionView();
    view.kind = "onboarding";
    view.maxRecordingSeconds = 330;
    view.minimumActiveSeconds = 300;
    view.durationMinutes = 5;
    return view;
}

const GameDeliveryInfo offer{"Game", 1'000, 2'000, std::string(64, 'a')};

std::optional<GameDeliveryInfo> offers(const EnrollmentView&) { return offer; }
std::optional<GameDeliveryInfo> offersNothing(const EnrollmentView&) { return std::nullopt; }

InstallPayload steamPayload() {
    // The store page line has to name the same app id, 570, or the payload would not amount to a
    // Steam offer.
    JSONValue::Array steps = {"Open Steam", "https://store.steampowered.com/app/570/"};
    return InstallPayload{"steam", JSONValue::Object{{"steamAppId", "570"}, {"steps", steps}},
                          policy};
}

// Returns the error that parameters throws for the view. The callback counts its calls, which
// shows that a refused view never reaches the delivery rule. An exception of another type isn't
// caught here and fails the calling test.
PlatformError refusal(const EnrollmentView& view) {
    int calls = 0;
    try {
        SessionMapping::parameters(view, true, [&](const EnrollmentView&) {
            ++calls;
            return std::optional<GameDeliveryInfo>(offer);
        });
    } catch (const PlatformError& error) {
        EXPECT_EQ(calls, 0) << "the delivery rule runs only after both refusal tests";
        return error;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned; the caller's comparison then runs against this generic error.
    ADD_FAILURE() << "no refusal";
    return PlatformError::failed();
}

TEST(SessionMapping, ClosedScopes) {
    struct Row {
        const char* what;
        // A function rather than a finished view, so that each row can alter its own fresh copy of
        // a starting view in place.
        std::function<EnrollmentView()> view;
        CodeClosure closure;
    };
    // The order of the tests shows in rows that meet two conditions. A withdrawn onboarding that
    // is also completed reports participationClosed, not onboardingDone. A session whose plan is
    // complete reports sessionRecordingDone, although SupportTable refuses a session with a plan
    // as timeCapped, so closure is decided before support. The same state "submitted" means
    // onboardingInReview for an onboarding and participationClosed for a session.
    const std::vector<Row> rows = {
        {"withdrawn session",
         [] {
             auto v = sessionView();
             v.state = "withdrawn";
             return v;
         },
         CodeClosure::participationClosed},
        {"withdrawn onboarding before any other test",
         [] {
             auto v = onboardingView();
             v.state = "withdrawn";
             v.onboarding = OnboardingStatus{{}, true, {}};
             return v;
         },
         CodeClosure::participationClosed},
        {"onboarding completed",
         [] {
             auto v = onboardingView();
             v.onboarding = OnboardingStatus{{}, true, {}};
             return v;
         },
         CodeClosure::onboardingDone},
        {"onboarding no longer required",
         [] {
             auto v = onboardingView();
             v.onboarding = OnboardingStatus{false, {}, {}};
             return v;
         },
         CodeClosure::onboardingDone},
        {"onboarding submitted status",
         [] {
             auto v = onboardingView();
             v.onboarding = OnboardingStatus{true, false, "submitted"};
             return v;
         },
         CodeClosure::onboardingInReview},
        {"onboarding without block, state submitted",
         [] {
             auto v = onboardingView();
             v.state = "submitted";
             return v;
         },
         CodeClosure::onboardingInReview},
        {"session with a receipt whatever its state",
         [] {
             auto v = sessionView();
             v.state = "redeemed";
             v.receipt = Receipt{};
             return v;
         },
         CodeClosure::participationClosed},
        {"session submitted",
         [] {
             auto v = sessionView();
             v.state = "submitted";
             return v;
         },
         CodeClosure::participationClosed},
        {"session recording complete on the server",
         [] {
             auto v = sessionView();
             v.sessionPlan = SessionPlan{};
             v.sessionPlan->complete = true;
             return v;
         },
         CodeClosure::sessionRecordingDone},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refusal(row.view()), PlatformError::codeClosed(row.closure)) << row.what;
    }

    // An onboarding with a receipt is not refused for it.
    auto withReceipt = onboardingView();
    withReceipt.receipt = Receipt{};
    // The rule offers nothing here, and that must not throw either: a missing build is reported
    // through readiness.
    EXPECT_NO_THROW(SessionMapping::parameters(withReceipt, true, offersNothing));
}

TEST(SessionMapping, SupportTable) {
    struct Row {
        const char* what;
        std::function<EnrollmentView()> view;
        std::optional<UnsupportedReason> reason;
    };
    // The cap works in opposite ways for the two kinds. An onboarding needs one: 60 and 86'401 are
    // refused, 61 passes, and it may not be below the minimum, as 200 is below 300. A session
    // passes with no cap or with 0, but not with 1. The duration isn't weighed against the cap,
    // since 2 minutes are 120 seconds and still pass with a cap of 61. A view that is both
    // recorded by qa and too short reports guidedByQa, so that test comes first.
    const std::vector<Row> rows = {
        {"onboarding without a cap",
         [] {
             auto v = onboardingView();
             v.maxRecordingSeconds.reset();
             return v;
         },
         UnsupportedReason::timeCapped},
        {"onboarding cap 60",
         [] {
             auto v = onboardingView();
             v.maxRecordingSeconds = 60;
             return v;
         },
         UnsupportedReason::timeCapped},
        {"onboarding cap above a day",
         [] {
             auto v = onboardingView();
             v.maxRecordingSeconds = 86'401;
             return v;
         },
         UnsupportedReason::timeCapped},
        {"onboarding cap 61, minimum 30, 2 minutes",
         [] {
             auto v = onboardingView();
             v.maxRecordingSeconds = 61;
             v.minimumActiveSeconds = 30;
             v.durationMinutes = 2;
             return v;
         },
         std::nullopt},
        {"onboarding minimum 0",
         [] {
             auto v = onboardingView();
             v.minimumActiveSeconds = 0;
             return v;
         },
         UnsupportedReason::timeCapped},
        {"onboarding cap below the minimum",
         [] {
             auto v = onboardingView();
             v.maxRecordingSeconds = 200;
             v.minimumActiveSeconds = 300;
             return v;
         },
         UnsupportedReason::timeCapped},
        {"qa before missing duration",
         [] {
             auto v = sessionView();
             v.recordedBy = "qa";
             v.durationMinutes = 1;
             return v;
         },
         UnsupportedReason::guidedByQa},
        {"one duration minute",
         [] {
             auto v = sessionView();
             v.durationMinutes = 1;
             return v;
         },
         UnsupportedReason::missingDuration},
        {"session cap 0 is supported",
         [] {
             auto v = sessionView();
             v.maxRecordingSeconds = 0;
             return v;
         },
         std::nullopt},
        {"session cap 1",
         [] {
             auto v = sessionView();
             v.maxRecordingSeconds = 1;
             return v;
         },
         UnsupportedReason::timeCapped},
        {"session with any plan",
         [] {
             auto v = sessionView();
             v.sessionPlan = SessionPlan{};
             return v;
         },
         UnsupportedReason::timeCapped},
        {"plain session", [] { return sessionView(); }, std::nullopt},
    };
    for (const auto& row : rows) {
        const EnrollmentView view = row.view();
        const bool onboarding = view.kind == "onboarding";
        EXPECT_EQ(SessionMapping::unsupportedReason(view, onboarding), row.reason) << row.what;
        // The reason is checked a second time through parameters, which has to work out for itself
        // whether the view is an onboarding and must wrap the same reason in its error.
        if (row.reason) {
            EXPECT_EQ(refusal(view), PlatformError::sessionUnsupported(*row.reason)) << row.what;
        } else {
            EXPECT_NO_THROW(SessionMapping::parameters(view, true, offersNothing)) << row.what;
        }
    }
}

TEST(SessionMapping, ReadinessTable) {
    using R = SessionReadiness;
    struct Row {
        bool consentConfirmed;
        const char* state;
        bool wired;
        bool hasInstall;
        R expected;
    };
    // With consent confirmed, a missing install outranks an unwired path: both together give
    // noBuild. An unwired path in turn outranks missing consent, so the second row is stepsPending
    // and not needsConsent. Confirmed consent is not enough on its own: "redeemed" still gives
    // needsConsent, "consented" and "installed" give ready, and the other states tried here give
    // stepsPending.
    const std::vector<Row> rows = {
        {false, "installed", true, true, R::needsConsent},
        {false, "installed", false, true, R::stepsPending},
        {true, "consented", true, true, R::ready},
        {true, "installed", true, true, R::ready},
        {true, "consented", false, true, R::stepsPending},
        {true, "consented", true, false, R::noBuild},
        {true, "installed", false, false, R::noBuild},
        {true, "redeemed", true, true, R::needsConsent},
        {true, "redeemed", false, true, R::stepsPending},
        {true, "submitted", true, true, R::stepsPending},
        {true, "Consented", true, true, R::stepsPending},  // exact, case-sensitive
    };
    for (const auto& row : rows) {
        auto view = sessionView();
        view.consentConfirmed = row.consentConfirmed;
        view.state = row.state;
        EXPECT_EQ(SessionMapping::readiness(view, row.wired, row.hasInstall), row.expected)
            << row.state << " confirmed=" << row.consentConfirmed << " wired=" << row.wired
            << " install=" << row.hasInstall;
    }
}

// Follows one complete view through the mapping field by field, then changes one input at a time
// to show which results depend on it.
TEST(SessionMapping, FieldsOfAReadySession) {
    auto view = sessionView();
    view.game = GameInfo{"Summit", "", "any"};
    view.contactURL = URL::parse("https://varirode.tolvane.com/contact");
    view.onboardingGuideIgnoredReason = "not for sessions";
    view.installPayload = InstallPayload{
        "macos_private", JSONValue::Object{{"bundleId", "com.example.summit"}}, policy};
    const auto parameters = SessionMapping::parameters(view, true, offers);
    EXPECT_EQ(parameters.participationId, "p-1");
    EXPECT_EQ(parameters.codeName, "Alpine");
    EXPECT_EQ(parameters.gameName, "Summit");
    EXPECT_EQ(parameters.gameBundleId, "com.example.summit");
    EXPECT_FALSE(parameters.isOnboarding);
    // 30 minutes are 1'800 seconds, more than the 600 seconds of minimum active time, and the
    // result is in milliseconds.
    EXPECT_EQ(parameters.requiredMs, 1'800'000);
    // The view sets no maximum, and 0 is how the parameters express that there is no cap.
    EXPECT_EQ(parameters.capMs, 0);
    EXPECT_EQ(parameters.readiness, SessionReadiness::ready);
    EXPECT_EQ(parameters.delivery, offer);
    EXPECT_EQ(parameters.consent, std::nullopt);
    EXPECT_EQ(parameters.steam, std::nullopt);  // not a Steam payload
    EXPECT_EQ(parameters.recordingContextId, "ctx-9");
    EXPECT_FALSE(parameters.isInstalled);
    EXPECT_EQ(parameters.guideIgnoredReason, std::nullopt);  // sessions carry no guide
    EXPECT_EQ(parameters.contactURL, view.contactURL);
    EXPECT_FALSE(parameters.deliveryPending);
    EXPECT_EQ(parameters.acceptedActiveMs, std::nullopt);

    // The same view with the path not wired holds back delivery and Steam.
    const auto unwired = SessionMapping::parameters(view, false, offers);
    // Consent is confirmed and the rule has an offer, so the path alone accounts for both of these
    // results.
    EXPECT_EQ(unwired.readiness, SessionReadiness::stepsPending);
    EXPECT_EQ(unwired.delivery, std::nullopt);

    // The larger of the duration and the minimum active time.
    view.minimumActiveSeconds = 2'400;
    // 2'400 seconds now exceed the 1'800 that come from the duration, so the minimum active time
    // decides.
    EXPECT_EQ(SessionMapping::parameters(view, true, offers).requiredMs, 2'400'000);

    // An empty bundle identifier is no bundle identifier.
    view.installPayload =
        InstallPayload{"macos_private", JSONValue::Object{{"bundleId", ""}}, policy};
    EXPECT_EQ(SessionMapping::parameters(view, true, offers).gameBundleId, std::nullopt);
}

// Covers what the parameters carry while consent is outstanding, and which kinds of session may
// use a Steam offer in place of a private build.
TEST(SessionMapping, ConsentStepsAndSteam) {
    auto view = sessionView();
    view.consentConfirmed = false;
    view.state = "installed";
    view.documents = {ConsentDocument{"terms", "3", "h1", "Terms", std::nullopt, false}};
    view.checkboxes = {ConsentCheckbox{"agree", "I **agree**"}};
    auto parameters = SessionMapping::parameters(view, true, offers);
    EXPECT_EQ(parameters.readiness, SessionReadiness::needsConsent);
    ASSERT_TRUE(parameters.consent);
    EXPECT_EQ(parameters.consent->contextKey, view.consentContextKey());
    // The label keeps its asterisks: the mapping hands the text on as it came and leaves any
    // formatting to whoever shows it.
    EXPECT_EQ(parameters.consent->boxes,
              (std::vector<ConsentRequest::Box>{{"agree", "I **agree**"}}));
    EXPECT_EQ(parameters.consent->documents.at(0).title, "Terms");
    EXPECT_EQ(parameters.consent->durationMinutes, 30);
    // The rule does offer a game here, but delivery is held back until consent is confirmed.
    EXPECT_EQ(parameters.delivery, std::nullopt);
    // The state is "installed", yet with consent unconfirmed the session doesn't count as
    // installed.
    EXPECT_FALSE(parameters.isInstalled);

    // A Steam offer makes a session ready without a private game.
    auto steam = sessionView();
    steam.installPayload = steamPayload();
    // With offersNothing as the rule, the Steam payload is the one thing left that can supply an
    // install.
    parameters = SessionMapping::parameters(steam, true, offersNothing);
    EXPECT_EQ(parameters.readiness, SessionReadiness::ready);
    ASSERT_TRUE(parameters.steam);
    EXPECT_EQ(parameters.steam->storeURL().absoluteString(),
              "https://store.steampowered.com/app/570/");
    // The two answers differ on purpose: a Steam offer gives the user something to install, but
    // the app itself has no game to deliver.
    EXPECT_TRUE(parameters.hasInstallStep());
    EXPECT_FALSE(parameters.deliversGame());

    // An onboarding never carries a Steam offer: consented, it has no build.
    auto onboarding = onboardingView();
    onboarding.installPayload = steamPayload();
    parameters = SessionMapping::parameters(onboarding, true, offersNothing);
    EXPECT_EQ(parameters.readiness, SessionReadiness::noBuild);
    EXPECT_EQ(parameters.steam, std::nullopt);
    EXPECT_TRUE(parameters.isOnboarding);
    // The cap of 330 seconds and the requirement, the larger of 5 minutes and 300 seconds, are
    // both converted to milliseconds.
    EXPECT_EQ(parameters.capMs, 330'000);
    EXPECT_EQ(parameters.requiredMs, 300'000);
}

// Tries the built-in delivery rule directly: a view without a payload offers nothing, and neither
// does a private payload that names an executable but not where to download it.
TEST(SessionMapping, CoreDeliveryRule) {
    auto view = sessionView();
    EXPECT_EQ(SessionMapping::coreDelivery(view), std::nullopt);
    view.installPayload =
        InstallPayload{"macos_private", JSONValue::Object{{"executable", "Summit"}}, policy};
    EXPECT_EQ(SessionMapping::coreDelivery(view), std::nullopt);  // no download address
}

}  // namespace
}  // namespace tolvane
