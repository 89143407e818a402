/*
 * Checks how failures of many kinds are folded into the small sets of errors the application
 * shows. The tests wrap an error in an exception pointer, pass it to from() and compare the result
 * with the expected value. A server answer is judged by its code first, then by details in its
 * body, and by the HTTP status if the code is unknown. Feedback has its own smaller set of kinds,
 * built from the same server errors, and some of them convert back to a platform error.
 */
#include "TolvaneMacCore/Base/PlatformError.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"

namespace tolvane {
namespace {

// The stored exception has the static type E, so callers pass the concrete error and not a
// reference to a base class, which would slice it.
template <typename E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Details come before the retry time here, the reverse of the APIError constructor, because more
// rows need details.
APIError api(std::string code, std::optional<std::int64_t> status = std::nullopt,
             std::optional<JSONValue> details = std::nullopt,
             std::optional<std::int64_t> retryAfter = std::nullopt) {
    return APIError(std::move(code), status, retryAfter, std::move(details));
}

JSONValue body(JSONValue::Object members) { return JSONValue(std::move(members)); }

TEST(PlatformError, EveryServerCode) {
    using PE = PlatformError;
    struct Row {
        APIError error;
        PlatformError expected;
    };
    // Server text and version are used only when they have the expected form. The number 42 as
    // error text is ignored, and minAppVersion must be three plain numbers: 1.3.0 is kept, while
    // 1.3, 1.3.0-beta and the number 130 still give an upgrade error, but without a version. For a
    // concluded test or a finished onboarding the body selects the closer reason. An unknown code
    // becomes unavailable with status 404, 500 or 503, and failed with 400, 409, 499 or no status.
    const std::vector<Row> rows = {
        {api("code_format"), PE::malformedCode()},
        {api("server_unsupported", 400), PE::serverNotReady()},
        {api("code_invalid", 404), PE::codeRejected()},
        {api("code_not_ready", 409, body({{"error", "Sign the agreement first."}})),
         PE::agreementNotSigned("Sign the agreement first.")},
        {api("code_not_ready", 409), PE::agreementNotSigned()},
        {api("code_replaced", 409, body({{"error", "Use your new code."}})),
         PE::codeReplaced("Use your new code.")},
        {api("code_replaced", 409, body({{"error", 42}})), PE::codeReplaced()},
        {api("consent_outdated", 409), PE::consentOutdated()},
        {api("consent_required", 409), PE::consentIncomplete()},
        {api("consent_incomplete"), PE::consentIncomplete()},
        {api("wrong_platform", 409, body({{"error", "Use the phone app."}})),
         PE::wrongPlatform("Use the phone app.")},
        {api("upgrade_required", 426, body({{"minAppVersion", "1.3.0"}})),
         PE::upgradeRequired("1.3.0")},
        {api("upgrade_required", 426, body({{"minAppVersion", "1.3"}})), PE::upgradeRequired()},
        {api("upgrade_required", 426, body({{"minAppVersion", "1.3.0-beta"}})),
         PE::upgradeRequired()},
        {api("upgrade_required", 426, body({{"minAppVersion", 130}})), PE::upgradeRequired()},
        {api("rate_limit", 429, std::nullopt, 30), PE::rateLimited(30)},
        {api("rate_limit", 429), PE::rateLimited()},
        {api("rate_limited", 429, std::nullopt, 30), PE::failed()},  // only the exact code
        {api("network"), PE::offline()},
        {api("app_unavailable", 503), PE::unavailable()},
        {api("storage_unavailable"), PE::unavailable()},
        {api("session_expired", 401), PE::sessionEnded()},
        {api("recording_context_changed", 409), PE::sessionEnded()},
        {api("participation_closed", 409), PE::codeClosed(CodeClosure::participationClosed)},
        {api("test_concluded", 409), PE::codeClosed(CodeClosure::participationClosed)},
        {api("test_concluded", 409, body({{"reason", "session_recording_done"}})),
         PE::codeClosed(CodeClosure::sessionRecordingDone)},
        {api("session_recording_done", 409), PE::codeClosed(CodeClosure::sessionRecordingDone)},
        {api("play_window_ended", 409), PE::codeClosed(CodeClosure::playWindowEnded)},
        {api("onboarding_done", 409,
             body({{"onboarding", JSONValue::Object{{"status", "submitted"}}}})),
         PE::codeClosed(CodeClosure::onboardingInReview)},
        {api("onboarding_done", 409, body({{"reason", "onboarding_in_review"}})),
         PE::codeClosed(CodeClosure::onboardingInReview)},
        {api("onboarding_done", 409,
             body({{"onboarding", JSONValue::Object{{"status", "pending"}}}})),
         PE::codeClosed(CodeClosure::onboardingDone)},
        {api("onboarding_done", 409), PE::codeClosed(CodeClosure::onboardingDone)},
        {api("something_new", 404), PE::unavailable()},
        {api("something_new", 500), PE::unavailable()},
        {api("something_new", 503), PE::unavailable()},
        {api("something_new", 400), PE::failed()},
        {api("something_new", 409), PE::failed()},
        {api("something_new", 499), PE::failed()},
        {api("something_new"), PE::failed()},
    };
    for (const auto& row : rows) {
        // Several rows share one code, so the message adds the status, with 0 for none.
        EXPECT_EQ(PlatformError::from(thrown(row.error)), row.expected)
            << row.error.code << " " << row.error.httpStatus.value_or(0);
    }
}

TEST(PlatformError, OtherErrors) {
    // An error that is already folded must come back with its reason intact and not collapse to
    // the general failure.
    const PlatformError inReview = PlatformError::codeClosed(CodeClosure::onboardingInReview);
    EXPECT_EQ(PlatformError::from(thrown(inReview)), inReview);
    EXPECT_EQ(PlatformError::from(thrown(URLError(URLError::timedOut))), PlatformError::offline());
    EXPECT_EQ(PlatformError::from(thrown(std::runtime_error("boom"))), PlatformError::failed());
    EXPECT_EQ(PlatformError::from(thrown(CancellationError{})), PlatformError::failed());
    // A null pointer carries no exception to look at and folds to the general failure as well.
    EXPECT_EQ(PlatformError::from(nullptr), PlatformError::failed());
}

TEST(PlatformError, ServerTextIsCleanedAndCapped) {
    // 1,000 characters stand for an overlong server message. It has to arrive shortened to the
    // maximum, not be dropped, hence the check that a text is present.
    const std::string longText(1'000, 'x');
    const auto folded =
        PlatformError::from(thrown(api("code_replaced", 409, body({{"error", longText}}))));
    const auto* replaced = std::get_if<PlatformError::CodeReplaced>(&folded.value());
    // Both assertions stop the test before a null variant pointer or an empty optional is
    // dereferenced.
    ASSERT_NE(replaced, nullptr);
    ASSERT_TRUE(replaced->serverText);
    EXPECT_LE(replaced->serverText->size(), PlatformError::maximumServerTextLength);
}

TEST(PlatformError, RedeemRefusalAndHeldSession) {
    // A refusal needs status 426 and the code upgrade_required together; either one alone gives
    // nullopt. A version that is not in three parts is left out, but the refusal stays.
    EXPECT_EQ(PlatformError::redeemRefusal(400, "upgrade_required", "2.0.0"), std::nullopt);
    EXPECT_EQ(PlatformError::redeemRefusal(426, "upgrade_required", "2.0.0"),
              PlatformError::upgradeRequired("2.0.0"));
    EXPECT_EQ(PlatformError::redeemRefusal(426, "upgrade_required", "2.0"),
              PlatformError::upgradeRequired());
    EXPECT_EQ(PlatformError::redeemRefusal(426, "rate_limit", "2.0.0"), std::nullopt);

    using PE = PlatformError;
    // The flag says whether a session already held is over after this error. Note the close pairs:
    // a rejected code ends it, a malformed one does not; a server that is not ready ends it, an
    // unavailable one does not. Outdated or incomplete consent and an unsigned agreement leave it
    // in place.
    const std::vector<std::pair<PlatformError, bool>> rows = {
        {PE::upgradeRequired(), true},
        {PE::rateLimited(), false},
        {PE::wrongPlatform(), true},
        {PE::codeReplaced(), true},
        {PE::agreementNotSigned(), false},
        {PE::codeClosed(CodeClosure::playWindowEnded), true},
        {PE::sessionUnsupported(UnsupportedReason::timeCapped), true},
        {PE::malformedCode(), false},
        {PE::codeRejected(), true},
        {PE::offline(), false},
        {PE::unavailable(), false},
        {PE::consentOutdated(), false},
        {PE::consentIncomplete(), false},
        {PE::serverNotReady(), true},
        {PE::sessionEnded(), true},
        {PE::failed(), false},
    };
    for (const auto& [error, ends] : rows)
        EXPECT_EQ(error.endsTheHeldSession(), ends) << error.description();

    // A payload appears in parentheses after the name, and an error without one is the bare name.
    EXPECT_EQ(PE::rateLimited(30).description(), "rateLimited(30)");
    EXPECT_EQ(PE::codeClosed(CodeClosure::onboardingDone).description(),
              "codeClosed(onboardingDone)");
    EXPECT_EQ(PE::offline().description(), "offline");
}

TEST(FeedbackFailure, FoldingTable) {
    using K = FeedbackFailure::Kind;
    struct Row {
        // The rows hold exception pointers because the errors are of different types.
        std::exception_ptr error;
        FeedbackFailure expected;
    };
    // Where no text is expected, the bare kind converts to a failure. The two closing codes both
    // become closed, since feedback keeps no reason. The version rule matches the one above: 2.1.0
    // is kept, 2.1.0-rc.1 and the number 2 are not. A failure that is already of this type passes
    // through unchanged.
    const std::vector<Row> rows = {
        {thrown(URLError(URLError::cannotConnectToHost)), K::offline},
        {thrown(api("questionnaire_outdated", 409)), K::outdated},
        {thrown(api("invalid_request", 400)), K::invalid},
        {thrown(api("upgrade_required", 426, body({{"minAppVersion", "2.1.0"}}))),
         {K::upgradeRequired, "2.1.0"}},
        {thrown(api("upgrade_required", 426, body({{"minAppVersion", "2.1.0-rc.1"}}))),
         K::upgradeRequired},
        {thrown(api("upgrade_required", 426, body({{"minAppVersion", 2}}))), K::upgradeRequired},
        {thrown(api("session_expired", 401)), K::sessionEnded},
        {thrown(api("code_replaced", 409, body({{"error", "New code."}}))),
         {K::codeReplaced, "New code."}},
        {thrown(api("wrong_platform", 409)), K::wrongPlatform},
        {thrown(api("participation_closed", 409)), K::closed},
        {thrown(api("test_concluded", 409)), K::closed},
        {thrown(api("storage_unavailable", 503)), K::unavailable},
        {thrown(api("mystery", 503)), K::unavailable},
        {thrown(api("mystery", 409)), K::failed},
        {thrown(std::runtime_error("boom")), K::failed},
        {thrown(FeedbackFailure(K::outdated)), K::outdated},
    };
    for (const auto& row : rows) {
        const auto folded = FeedbackFailure::from(row.error);
        EXPECT_EQ(folded, row.expected) << folded.what();
    }
    // Being offline is no refusal by the platform, so nothing is converted. A replaced code keeps
    // the server's text on the way back.
    EXPECT_EQ(FeedbackFailure(K::offline).refusal(), std::nullopt);
    EXPECT_EQ(FeedbackFailure(K::codeReplaced, "New code.").refusal(),
              PlatformError::codeReplaced("New code."));
    EXPECT_EQ(FeedbackFailure(K::wrongPlatform).refusal(), PlatformError::wrongPlatform());
}

}  // namespace
}  // namespace tolvane
