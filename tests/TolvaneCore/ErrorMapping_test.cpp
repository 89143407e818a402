/*
 * Checks how an error of any type becomes a short code, how that code and the error's details
 * become a message for the user, and how free text from the server is cleaned first. The tests are
 * tables: each row pairs an input with the expected result, and one loop runs them all. Two
 * helpers build the errors as std::exception_ptr, so unrelated exception types, even a plain int,
 * fit in the same column. The message table relies on rules that the code and text tables pin
 * down, so a fault in either can show up there too.
 */
#include "TolvaneCore/Base/ErrorMapping.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"

namespace tolvane {
namespace {

// Taking the error by value makes Error the plain type, so the pointer holds an object of exactly
// that class. The exception_ptr shares ownership, which keeps the object alive while its row
// exists.
template <typename Error>
std::exception_ptr thrown(Error error) {
    return std::make_exception_ptr(std::move(error));
}

// Details come as JSON text, and nullptr means an error without details, which is a different case
// from an empty object. An empty status stands for an error that carries no HTTP status. The third
// constructor argument stays empty throughout, so no expectation here depends on it.
APIError api(std::string code, std::optional<std::int64_t> status, const char* details) {
    return APIError(std::move(code), status, std::nullopt,
                    details ? std::optional<JSONValue>(JSONValue::parse(details)) : std::nullopt);
}

TEST(ErrorMapping, CodeOfEveryKindOfError) {
    struct Row {
        std::exception_ptr error;
        std::string code;
    };
    const char* done = R"({"reason":"session_recording_done"})";
    // The first seven rows change one condition at a time. The reason replaces the code only when
    // the code is test_concluded, the status is 409 and the details are an object whose reason is
    // that string. A code unknown to the client passes through as it is. For std::system_error the
    // category decides, not the number: even ENOENT counts as network, while the future category
    // gives unexpected. The null pointer row matters because rethrowing a null exception_ptr is
    // undefined, so it has to be caught beforehand.
    const std::vector<Row> rows = {
        {thrown(api("test_concluded", 409, done)), "session_recording_done"},
        {thrown(api("test_concluded", 400, done)), "test_concluded"},
        {thrown(api("test_concluded", std::nullopt, done)), "test_concluded"},
        {thrown(api("test_concluded", 409, "{}")), "test_concluded"},
        {thrown(api("test_concluded", 409, R"({"reason":5})")), "test_concluded"},
        {thrown(api("test_concluded", 409, R"(["session_recording_done"])")), "test_concluded"},
        {thrown(api("rate_limit", 409, done)), "rate_limit"},
        {thrown(api("whatever_new", 500, nullptr)), "whatever_new"},
        {thrown(CancellationError{}), "cancelled"},
        {thrown(URLError(URLError::cancelled)), "cancelled"},
        {thrown(URLError(URLError::timedOut)), "network"},
        {thrown(std::system_error(ECONNRESET, std::generic_category())), "network"},
        {thrown(std::system_error(ENOENT, std::system_category())), "network"},
        {thrown(std::system_error(std::make_error_code(std::future_errc::broken_promise))),
         "unexpected"},
        {thrown(std::runtime_error("boom")), "unexpected"},
        {thrown(42), "unexpected"},
        {std::exception_ptr(), "unexpected"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The rows have no names, so the zero-based index is what identifies a failing one.
        SCOPED_TRACE(i);
        EXPECT_EQ(ErrorMapping::code(rows[i].error), rows[i].code);
    }
    // An error object can also be passed directly, without an exception_ptr, and must give the
    // same code as its row in the table.
    EXPECT_EQ(ErrorMapping::code(URLError(URLError::cancelled)), "cancelled");
    EXPECT_EQ(ErrorMapping::code(api("test_concluded", 409, done)), "session_recording_done");
}

TEST(ErrorMapping, ServerText) {
    struct Row {
        std::optional<std::string> input;
        // Text with nothing visible in it is expected as nullopt, not as an empty string, so a
        // caller has one case to test for.
        std::optional<std::string> cleaned;
    };
    // A run of whitespace, line breaks included, becomes one space, and both ends are trimmed.
    // Scalars that merely render blank, such as U+2800, survive next to letters, but a text made
    // only of them counts as empty. The literal after \x7f is split because a hex escape takes in
    // every hex digit that follows, and b is one.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt},
        {"   \t\n", std::nullopt},
        {"hello\n  world", "hello world"},
        {" \u2028lead and trail\u00a0\r\n", "lead and trail"},
        {"a\u200bb", "ab"},  // zero-width space is a format character
        {"a\x01\x7f"
         "b",
         "ab"},  // control characters
        {"a\u2800"
         "b",
         "a\u2800"
         "b"},  // blank-rendering scalars stay beside letters
        {"a\u115f"
         "b",
         "ab"},  // ...unless default-ignorable
        {"\u2800\u2800\u2800", std::nullopt},
        {"word\u2800", "word\u2800"},
        {"\u3164 \u00ad\u034f", std::nullopt},
        {"\ufe0f", std::nullopt},
        {"x\xFFy", "x\uFFFDy"},  // a bad byte shows as U+FFFD, never raw
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input.value_or("<none>"));
        EXPECT_EQ(ErrorMapping::serverText(row.input), row.cleaned);
    }
}

TEST(ErrorMapping, ServerTextLimits) {
    EXPECT_EQ(ErrorMapping::serverText(std::string(1000, 'a')), std::string(400, 'a'));
    // 400 characters of a letter and two combining marks: 1,200 scalars,
    // cut to the first 800.
    std::string stacked;
    // Each round adds one visible character made of three scalars. The text therefore sits exactly
    // at the limit of 400 characters, and only the scalar limit can shorten it.
    for (int i = 0; i < 400; ++i) stacked += "a\u0301\u0302";
    const std::optional<std::string> cut = ErrorMapping::serverText(stacked);
    // This has to be an ASSERT, since the test must stop before the empty optional would be
    // dereferenced below.
    ASSERT_TRUE(cut.has_value());
    std::string expected;
    // 800 is 266 × 3 + 2, so 266 whole groups fit, followed by a letter with just its first mark.
    // The scalar cut may thus fall inside a visible character.
    for (int i = 0; i < 266; ++i) expected += "a\u0301\u0302";
    expected += "a\u0301";
    EXPECT_EQ(*cut, expected);
    // The cut at 400 characters can leave a trailing space, trimmed again.
    EXPECT_EQ(ErrorMapping::serverText(std::string(399, 'a') + " b"), std::string(399, 'a'));
}

// Server text is expected in the message for code_not_ready and wrong_platform, after cleaning,
// while the text sent with rate_limit is dropped. A cancellation has its own code but shares
// err_network with a timeout. Codes without a message of their own, such as not_found, end in
// err_generic.
TEST(ErrorMapping, Messages) {
    struct Row {
        std::exception_ptr error;
        UserMessage message;
    };
    // A minAppVersion is used only if it is a string of two or three dot-separated numbers;
    // anything else falls back to the message without a version. For minimum_not_met the first
    // value is in milliseconds and the second in seconds: 65000 ms gives 1:05, and 3723 s is 3600
    // + 2 × 60 + 3, so 1:02:03. Numeric strings are accepted, negative or absent values show as
    // 0:00, and hours are not capped: 1e10 s is 277777 hours and 2800 s, hence 277777:46:40.
    const std::vector<Row> rows = {
        {thrown(api("code_not_ready", 409, R"({"error":"  Not\nyet "})")),
         UserMessage("err_code_not_ready", {}, "Not yet")},
        {thrown(api("code_not_ready", 409, R"({"error":" \u200b "})")),
         UserMessage("err_code_not_ready")},
        {thrown(api("code_not_ready", 409, R"({"error":5})")), UserMessage("err_code_not_ready")},
        {thrown(api("wrong_platform", 403, R"({"error":"Use a Mac"})")),
         UserMessage("err_wrong_platform", {}, "Use a Mac")},
        {thrown(api("code_replaced", 403, nullptr)), UserMessage("err_code_replaced")},
        {thrown(api("rate_limit", 429, R"({"error":"slow down"})")), UserMessage("err_rate_limit")},
        {thrown(api("session_recording_done", 409, nullptr)),
         UserMessage("err_session_recording_done")},
        {thrown(api("test_concluded", 409, R"({"reason":"session_recording_done"})")),
         UserMessage("err_session_recording_done")},
        {thrown(api(ErrorCode::serverUnsupported, std::nullopt, nullptr)),
         UserMessage("err_server_unsupported")},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"2.1"})")),
         UserMessage("err_upgrade_version", {"2.1"})},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"10.21.3"})")),
         UserMessage("err_upgrade_version", {"10.21.3"})},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"2"})")),
         UserMessage("err_upgrade_required")},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"2.1.3.4"})")),
         UserMessage("err_upgrade_required")},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"v2.1"})")),
         UserMessage("err_upgrade_required")},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"2.1 "})")),
         UserMessage("err_upgrade_required")},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":"2..1"})")),
         UserMessage("err_upgrade_required")},
        {thrown(api("upgrade_required", 426, R"({"minAppVersion":2.1})")),
         UserMessage("err_upgrade_required")},
        {thrown(api("onboarding_done", 409, R"({"onboarding":{"status":"submitted"}})")),
         UserMessage("err_onboarding_in_review")},
        {thrown(api("onboarding_done", 409, R"({"reason":"onboarding_in_review"})")),
         UserMessage("err_onboarding_in_review")},
        {thrown(api("onboarding_done", 409, R"({"onboarding":{"status":"approved"}})")),
         UserMessage("err_onboarding_done")},
        {thrown(api("test_concluded", 400, nullptr)), UserMessage("err_participation_closed")},
        {thrown(api("recording_context_changed", 409, nullptr)),
         UserMessage("err_context_changed")},
        {thrown(api("consent_incomplete", 409, nullptr)), UserMessage("err_consent_incomplete")},
        {thrown(api("consent_required", 409, nullptr)), UserMessage("err_consent_incomplete")},
        {thrown(api("quota_exceeded", 409, nullptr)), UserMessage("err_quota")},
        {thrown(api("verification_failed", 409, nullptr)), UserMessage("err_verification")},
        {thrown(api("storage_error", 500, nullptr)), UserMessage("err_storage")},
        {thrown(api("storage_unavailable", 503, nullptr)), UserMessage("err_unavailable")},
        {thrown(URLError(URLError::timedOut)), UserMessage("err_network")},
        {thrown(CancellationError{}), UserMessage("err_network")},
        {thrown(api("development_connection_required", std::nullopt, nullptr)),
         UserMessage("development_connection_required")},
        {thrown(api("minimum_not_met", 409,
                    R"({"acceptedActiveMs":65000,"minimumActiveSeconds":3723})")),
         UserMessage("err_minimum_not_met", {"1:05", "1:02:03"})},
        {thrown(api("minimum_not_met", 409,
                    R"({"acceptedActiveMs":"5000","minimumActiveSeconds":-5})")),
         UserMessage("err_minimum_not_met", {"0:05", "0:00"})},
        {thrown(api("minimum_not_met", 409, R"({"minimumActiveSeconds":1e10})")),
         UserMessage("err_minimum_not_met", {"0:00", "277777:46:40"})},
        {thrown(api("minimum_not_met", 409, R"([1])")),
         UserMessage("err_minimum_not_met", {"0:00", "0:00"})},
        {thrown(std::runtime_error("boom")), UserMessage("err_generic")},
        {thrown(api("not_found", 404, nullptr)), UserMessage("err_generic")},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ErrorMapping::message(rows[i].error), rows[i].message);
    }
}

TEST(ErrorCode, CodeRejection) {
    EXPECT_TRUE(ErrorCode::isCodeRejection("code_replaced"));
    EXPECT_TRUE(ErrorCode::isCodeRejection(ErrorCode::wrongPlatform));
    // A code that is not ready yet is no rejection, and neither is an absent code, which is a
    // valid argument here.
    EXPECT_FALSE(ErrorCode::isCodeRejection("code_not_ready"));
    EXPECT_FALSE(ErrorCode::isCodeRejection(std::nullopt));
}

}  // namespace
}  // namespace tolvane
