// The request pipeline against the loopback platform over real sockets.

#include "TolvaneCore/Api/APIClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "HostKit/Crypto/Base64.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "tests/support/APIClientTestAccess.hpp"
#include "tests/support/LocalPlatformSuite.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Access = APIClientTestAccess;

class APIClientOverSockets : public test::LocalPlatformSuite {
protected:
    // Calls the request pipeline directly through the test access, with no body. Paths are
    // relative: "test/echo" is logged by the server as "/api/app/v1/test/echo".
    JSONValue get(const std::string& path, const std::optional<std::string>& token = "tok",
                  bool bearer = true, const APIClient::Query& query = {},
                  std::stop_token stop = {}) const {
        return Access::api(client_, "GET", path, std::nullopt, token, bearer, query, stop);
    }

    // Hands back the APIError so that tests can compare its fields. Other exceptions pass through
    // and fail the test. When nothing is thrown, the failure is recorded and the placeholder
    // "none" lets the caller go on.
    APIError errorOfGet(const std::string& path,
                        const std::optional<std::string>& token = "tok") const {
        try {
            get(path, token);
        } catch (const APIError& error) {
            return error;
        }
        ADD_FAILURE() << "no APIError for " << path;
        return APIError("none");
    }

    APIClient client_{ServerConfig::localPlatform("127.0.0.1", server_->port()),
                      ClientInfo{"3.1.0", 14, "es", "macos"}};
};

TEST_F(APIClientOverSockets, ARedirectIsRefusedAndItsTargetNeverContacted) {
    const APIError error = errorOfGet("test/redirect");
    EXPECT_EQ(error.code, "broker_http_302");
    EXPECT_EQ(error.httpStatus, 302);
    // One logged request also rules out a retry of the redirected call.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/test/redirect").size(), 1u);
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/test/target").empty());
}

TEST_F(APIClientOverSockets, AReplyOverTheLimitIsRefusedWhileItStreamsIn) {
    // 64 MiB offered against the 256 KiB reply limit.
    EXPECT_EQ(errorOfGet("test/oversized"), APIError("invalid_response", 200));
    // The client may give up before the server has noted how far it got, so the test waits for the
    // delivery record.
    const auto deliveries = server_->waitForDeliveries(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].complete);
    // A quarter of 64 MiB is 16 MiB, far over the reply limit. The slack is for bytes the server
    // had already written into socket buffers when the client stopped reading.
    EXPECT_LT(deliveries[0].bytesSent, deliveries[0].bytesTotal / 4);
}

TEST_F(APIClientOverSockets, AStalledReplyCancelledFromAnotherThreadEndsPromptly) {
    // Held at the server before its route, which would stall the reply for 30 s.
    const std::int64_t held = server_->hold("/api/app/v1/test/stall");
    std::exception_ptr failure;
    std::chrono::steady_clock::time_point ended;
    std::chrono::steady_clock::time_point cancelled;
    bool reached = false;
    {
        // Leaving the block joins this thread, which makes failure and ended safe to read below.
        std::jthread task([&](std::stop_token stop) {
            try {
                get("test/stall", "tok", true, {}, stop);
            } catch (...) {
                failure = std::current_exception();
            }
            ended = std::chrono::steady_clock::now();
        });
        reached = server_->waitUntilHeld(held);
        cancelled = std::chrono::steady_clock::now();
        // The stop is requested once the server holds the request, and the time is taken just
        // before, so the 2 s bound covers the cancellation and not the connection setup.
        task.request_stop();
    }
    // Released after the join, so the outcome cannot come from a late reply, and before the
    // assertions, so a failing case leaves no request held.
    server_->release(held);
    ASSERT_TRUE(reached) << "the request never reached the platform";
    EXPECT_LT(ended - cancelled, 2s);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

TEST_F(APIClientOverSockets, ACookieIsNeverSentBack) {
    get("test/cookie");
    get("test/echo");
    get("test/cookie");
    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 3u);
    // The second and third requests matter here, as they follow a reply from test/cookie.
    for (const auto& request : log)
        EXPECT_FALSE(request.header("Cookie").has_value()) << request.path;
}

TEST_F(APIClientOverSockets, LangIsAlwaysTheFirstQueryItem) {
    get("test/echo");
    get("test/echo", "tok", true, {{"value", "a b&c"}, {"lang", "pt"}});
    // The get helper has no language parameter, so this call is built by hand. Its "pt-BR" takes
    // the place of the client's "es" and is sent as "pt".
    Access::Call call;
    call.method = "GET";
    call.path = "test/echo";
    call.token = "tok";
    call.language = "pt-BR";
    call.query = {{"uploadId", "up_1"}};
    Access::send(client_, call);

    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].query, "lang=es");
    // A lang item given by the caller is neither merged nor dropped; it stays in its place behind
    // the client's own. The space and the ampersand are escaped, so "a b&c" remains one value.
    EXPECT_EQ(log[1].query, "lang=es&value=a%20b%26c&lang=pt");
    EXPECT_EQ(log[2].query, "lang=pt&uploadId=up_1");
}

TEST_F(APIClientOverSockets, AuthorizationIsAbsentOnRedeemAndPresentElsewhere) {
    Access::api(client_, "POST", "test/echo", JSONValue::Object{{"code", "ABCD"}}, std::nullopt,
                false);  // redeem's shape
    // A token is supplied but bearer is false: the flag decides, and the token must not leak into
    // the header.
    Access::api(client_, "POST", "test/echo", JSONValue::Object{}, "left-over", false);
    get("test/echo", " tok-1 ");
    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].header("Authorization").has_value());
    EXPECT_FALSE(log[1].header("Authorization").has_value());
    // The spaces around " tok-1 " are trimmed before the header is built.
    EXPECT_EQ(log[2].header("Authorization"), "Bearer tok-1");
    for (const auto& request : log) EXPECT_EQ(request.header("X-App-Version"), "3.1.0");
    EXPECT_EQ(log[0].body, R"({"code":"ABCD"})");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    // A GET has no body, so neither content header is sent.
    EXPECT_EQ(log[2].header("Content-Type"), std::nullopt);
    EXPECT_EQ(log[2].header("Content-Length"), std::nullopt);
}

TEST_F(APIClientOverSockets, ATokenWithALineBreakIsRefusedBeforeAnythingIsSent) {
    for (const std::string& token : std::vector<std::string>{
             "tok\r\nX-Injected: yes", "tok\nX-Injected: yes", "tok\rX-Injected: yes"}) {
        // The token is printed in its JSON form so that the line breaks show up as escapes in a
        // failure message.
        EXPECT_EQ(errorOfGet("test/echo", token), APIError("invalid_request"))
            << JSONValue(token).encoded();
    }
    // An empty log shows that the check comes before the request, not as a reply from the server.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(APIClientOverSockets, ErrorRepliesAreDecodedWithTheirRetryAfter) {
    struct Row {
        std::string fault;
        APIError expected;
    };
    // The rows cover a plain number of seconds, a padded negative one read as -3, and an HTTP
    // date, which gives no retry value. An HTML body or the code "bad-code" falls back to
    // "broker_http_" plus the status, though a JSON body is still kept in the error.
    const std::vector<Row> rows = {
        {R"({"status":429,"headers":{"Retry-After":"120"},"body":{"success":false,"code":"rate_limited"}})",
         APIError("rate_limited", 429, 120,
                  JSONValue::parse(R"({"success":false,"code":"rate_limited"})"))},
        {R"({"status":503,"headers":{"Retry-After":"  -3 "},"body":"<html>down</html>","contentType":"text/html"})",
         APIError("broker_http_503", 503, -3)},
        {R"({"status":503,"headers":{"Retry-After":"Wed, 21 Oct 2026 07:28:00 GMT"},"body":{"code":"bad-code"}})",
         APIError("broker_http_503", 503, std::nullopt,
                  JSONValue::parse(R"({"code":"bad-code"})"))},
        {R"({"status":409,"body":{"code":"consent_outdated","revision":4}})",
         APIError("consent_outdated", 409, std::nullopt,
                  JSONValue::parse(R"({"code":"consent_outdated","revision":4})"))},
    };
    for (const auto& row : rows) {
        auto fault = JSONValue::parse(row.fault).objectValue().value();
        // The rows leave the path out; it is added here so that the fault applies to the echo
        // route called next.
        fault["path"] = "/api/app/v1/test/echo";
        server_->addFault(JSONValue(fault).encoded());
        EXPECT_EQ(errorOfGet("test/echo"), row.expected) << row.fault;
    }
    // The server's own error shape.
    try {
        get("test/error", "tok", true,
            {{"status", "409"}, {"code", "consent_outdated"}, {"retryAfter", "7"}});
        ADD_FAILURE() << "no error";
    } catch (const APIError& error) {
        EXPECT_EQ(error,
                  APIError("consent_outdated", 409, 7,
                           JSONValue::parse(R"({"success":false,"code":"consent_outdated"})")));
    }
}

TEST_F(APIClientOverSockets, HostileOversizedAndTruncatedRepliesAreInvalidResponses) {
    // The 200 KiB of brackets stay under the 256 KiB limit, so it is the parser that must refuse
    // them. The last entry is valid JSON but still no acceptable reply.
    const std::vector<std::string> bodies = {
        std::string(200 * 1024, '['),
        "{\"success\":true,\"text\":\"\xFF\xFE\"}",
        "{\"success\":true,\"text\":\"\xED\xA0\x80\"}",  // an encoded surrogate
        "{\"success\":true,\"items\":[1,2,",
        "{\"success\":tr",
        "",
        "null",
    };
    for (const auto& body : bodies) {
        // The body travels as base64 because some of these bytes are not valid UTF-8 and could not
        // stand in a JSON string.
        server_->addFault(JSONValue(JSONValue::Object{{"path", "/api/app/v1/test/echo"},
                                                      {"status", 200},
                                                      {"bodyBase64", Base64::encode(body)}})
                              .encoded());
        EXPECT_EQ(errorOfGet("test/echo"), APIError("invalid_response", 200)) << body.substr(0, 30);
    }
    // An error reply over the limit is refused the same way, with its status.
    server_->addFault(R"({"path":"/api/app/v1/test/echo","status":500,"body":")" +
                      std::string(64 * 1024, ' ') + R"(","bodyRepeat":8})");
    // 64 KiB repeated 8 times makes 512 KiB, twice the limit. The status stays 500, where the
    // bodies above gave 200.
    EXPECT_EQ(errorOfGet("test/echo"), APIError("invalid_response", 500));
}

TEST_F(APIClientOverSockets, OneClientServesConcurrentCalls) {
    constexpr int threads = 8;
    constexpr int callsEach = 4;
    std::atomic<int> succeeded{0};
    {
        // The vector's destructor joins the workers at the end of the block, so both totals below
        // are final.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value, since the loop changes it while the workers run.
            workers.emplace_back([&, t] {
                for (int i = 0; i < callsEach; ++i) {
                    const auto reply =
                        get("test/echo", "tok", true, {{"value", std::to_string(t * 100 + i)}});
                    // The values do not collide: thread 3, call 2 sends 302, and i stays below
                    // 100. A reply handed to the wrong call would therefore not match and would
                    // lower the count.
                    if (reply["echo"] == JSONValue(std::to_string(t * 100 + i))) ++succeeded;
                }
            });
        }
    }
    EXPECT_EQ(succeeded.load(), threads * callsEach);
    EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(threads * callsEach));
}

}  // namespace
}  // namespace tolvane
