/*
 * Runs requests through a fake session and checks what the task runner makes of the replies. A
 * reply with an HTTP status is returned, error statuses and redirects included, while a missing
 * status and a cancelled caller end in an exception. data hands back the body, upload leaves it
 * out, and redirects are returned instead of followed. The session is scripted per test and keeps
 * the requests it received, so the tests can also check what was sent.
 */
#include "TolvaneCore/Transfer/URLTaskRunner.hpp"

#include <gtest/gtest.h>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Transfer/NoRedirectDelegate.hpp"
#include "tests/support/FakeHttpSession.hpp"

namespace tolvane {
namespace {

class URLTaskRunnerTest : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeHttpSession> fake_ = std::make_shared<test::FakeHttpSession>();
    void SetUp() override { request_.url = "https://api.example.com/x"; }
    HttpRequest request_;
};

// The stop is requested inside the reply function, after the request went out and before the reply
// is returned. The runner therefore has to look at the token once more after the session answers,
// or a cancelled caller would get a normal 200.
TEST_F(URLTaskRunnerTest, ACancelThatArrivesWithTheReplyStillWins) {
    std::stop_source stop;
    fake_->replyWith([&stop](const HttpRequest&) {
        stop.request_stop();  // the caller is cancelled while the reply is on its way
        HttpResponse reply;
        reply.status = 200;
        reply.body = "{}";
        return reply;
    });
    EXPECT_THROW(URLTaskRunner::data(fake_, request_, stop.get_token()), CancellationError);
}

TEST_F(URLTaskRunnerTest, DataKeepsTheBodyAndUploadDropsIt) {
    fake_->reply(204, "");
    const HttpResponse empty = URLTaskRunner::data(fake_, request_);
    EXPECT_EQ(empty.status, 204);
    EXPECT_TRUE(empty.body.empty());

    fake_->reply(301, "moved", {{"Location", "https://elsewhere.example.com/"}});
    const HttpResponse redirect = URLTaskRunner::data(fake_, request_);
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.body, "moved");
    // One request for the 204 and one for the 301. Following the redirect would have made it
    // three.
    EXPECT_EQ(fake_->requests().size(), 2u);  // the Location was not asked for

    fake_->reply(500, "<Error/>");
    const HttpResponse uploaded = URLTaskRunner::upload(fake_, request_, "part");
    EXPECT_EQ(uploaded.status, 500);
    EXPECT_TRUE(uploaded.body.empty());
    // request_ has no body of its own; the bytes come from upload's third argument.
    EXPECT_EQ(fake_->requests().back().body, "part");
}

TEST_F(URLTaskRunnerTest, AReplyWithoutStatusIsABadServerResponse) {
    // Status 0 is how the fake expresses a reply that carries no HTTP status.
    fake_->reply(0, "");
    try {
        URLTaskRunner::data(fake_, request_);
        // Reached only if no exception came; without it a silent success would pass the test.
        ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code, URLError::badServerResponse);
    }
}

// An empty result means the proposed request is not made. 307 is a redirect that would repeat the
// same method and body at the new address.
TEST(NoRedirectDelegateTest, NeverAsksForTheNewRequest) {
    HttpResponse redirect;
    redirect.status = 307;
    redirect.headers = {{"Location", "https://elsewhere.example.com/"}};
    HttpRequest proposed;
    proposed.url = "https://elsewhere.example.com/";
    EXPECT_FALSE(NoRedirectDelegate{}.willPerformHTTPRedirection(redirect, proposed).has_value());
}

}  // namespace
}  // namespace tolvane
