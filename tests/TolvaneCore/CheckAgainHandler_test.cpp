// The rate-limit gate's pause arithmetic and the check-again press over a
// recorder session with a scripted transport.

#include "TolvaneCore/Session/CheckAgainHandler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "tests/support/FakeHttpSession.hpp"

namespace tolvane {
namespace {

std::exception_ptr apiError(const std::string& code, std::optional<std::int64_t> retryAfter) {
    return std::make_exception_ptr(APIError(code, 429, retryAfter));
}

TEST(RetryAfterGateTest, PausesFollowTheCodeAndRetryAfter) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::int64_t at;
        bool recorded;
        std::int64_t until;
    };
    const std::vector<Row> rows = {
        {"rate limit, no Retry-After", apiError("rate_limit", std::nullopt), 5'000, true, 15'000},
        {"rate limit, Retry-After 0", apiError("rate_limit", 0), 5'000, true, 6'000},
        {"rate limit, Retry-After -3", apiError("rate_limit", -3), 5'000, true, 6'000},
        {"rate limit, Retry-After 7200", apiError("rate_limit", 7'200), 5'000, true, 3'605'000},
        {"other code, Retry-After 30", apiError("server_busy", 30), 1'000, true, 31'000},
        {"other code, Retry-After 9999", apiError("server_busy", 9'999), 1'000, true, 3'601'000},
        {"other code, no Retry-After", apiError("server_busy", std::nullopt), 1'000, false, 0},
        {"other code, Retry-After 0", apiError("server_busy", 0), 1'000, false, 0},
        {"not an APIError", std::make_exception_ptr(std::runtime_error("x")), 1'000, false, 0},
        {"clock near its end", apiError("rate_limit", 3'600), INT64_MAX - 5, true, INT64_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RetryAfterGate gate;
        EXPECT_FALSE(gate.isBlocked(0));
        EXPECT_EQ(gate.remainingMs(0), 0);
        EXPECT_EQ(gate.record(row.error, row.at), row.recorded);
        EXPECT_EQ(gate.blockedUntilElapsedMs, row.until);
        if (row.recorded && row.until > row.at) {
            EXPECT_TRUE(gate.isBlocked(row.until - 1));
            EXPECT_FALSE(gate.isBlocked(row.until));
            EXPECT_EQ(gate.remainingMs(row.until - 1), 1);
        }
    }
    RetryAfterGate gate;
    gate.record(apiError("server_busy", 60), 0);
    gate.record(apiError("rate_limit", std::nullopt), 0);
    EXPECT_EQ(gate.blockedUntilElapsedMs, 60'000) << "a shorter pause keeps the later end";
    gate.reset();
    EXPECT_EQ(gate, RetryAfterGate{});
}

class CheckAgainHandlerTest : public ::testing::Test {
protected:
    CheckAgainHandlerTest() {
        fake_->reply(
            200,
            R"({"success":true,"sessionToken":"tok","enrollment":{"participationId":"p-1","state":"x"}})");
        session_->redeem("K7M2QX");
    }
    std::shared_ptr<test::FakeHttpSession> fake_ = std::make_shared<test::FakeHttpSession>();
    std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>(1'000'000, 5'000);
    std::shared_ptr<RecorderSession> session_ =
        std::make_shared<RecorderSession>(RecorderSession::Parts{
            .api = std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", 8090),
                                               ClientInfo{"3.1.0", 14, "en", "macos"}, fake_),
            .policy = UrlPolicy{"127.0.0.1"},
            .installId = "6f9619ff-8b86-d011-b42d-00c04fc964ff",
            .language = "en",
            .time = time_,
        });
    CheckAgainHandler handler_{session_, time_};
};

TEST_F(CheckAgainHandlerTest, ARateLimitPausesPressesUntilItEnds) {
    fake_->reply(429, R"({"success":false,"code":"rate_limit"})", {{"Retry-After", "45"}});
    const auto failed = handler_.tap();
    EXPECT_EQ(failed.outcome, CheckAgainHandler::Outcome::failed);
    EXPECT_EQ(failed.disabledForMs, 45'000);
    ASSERT_TRUE(failed.message);
    EXPECT_TRUE(failed.error);

    const std::size_t sent = fake_->requests().size();
    time_->elapsed = 5'000 + 44'000;
    const auto waiting = handler_.tap();
    EXPECT_EQ(waiting.outcome, CheckAgainHandler::Outcome::waiting);
    EXPECT_EQ(waiting.disabledForMs, 1'000);
    EXPECT_FALSE(waiting.message);
    EXPECT_EQ(fake_->requests().size(), sent) << "no request while paused";
    EXPECT_EQ(handler_.waitingMs(), 1'000);

    time_->elapsed = 5'000 + 45'000;
    fake_->reply(200, R"({"success":true,"enrollment":{"participationId":"p-1","state":"y"}})");
    const auto refreshed = handler_.tap();
    EXPECT_EQ(refreshed.outcome, CheckAgainHandler::Outcome::refreshed);
    EXPECT_EQ(refreshed.disabledForMs, 0);
    EXPECT_EQ(session_->state().view->state, "y");
    EXPECT_EQ(handler_.waitingMs(), 0);
}

TEST_F(CheckAgainHandlerTest, APressDuringAnotherExclusiveOperationFailsAndLeavesTheGate) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
    fake_->replyWith([&](const HttpRequest&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        HttpResponse response;
        response.status = 200;
        response.body = R"({"success":true,"enrollment":{"participationId":"p-1","state":"x"}})";
        return response;
    });
    auto first = std::async(std::launch::async, [&] { return handler_.tap(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    const auto second = handler_.tap();
    EXPECT_EQ(second.outcome, CheckAgainHandler::Outcome::failed);
    EXPECT_EQ(second.disabledForMs, 0);
    try {
        std::rethrow_exception(second.error);
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "operation_in_progress");
    }
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    changed.notify_all();
    EXPECT_EQ(first.get().outcome, CheckAgainHandler::Outcome::refreshed);
}

}  // namespace
}  // namespace tolvane
