/*
 * Runs `VerifiedTransfer` against a fake HTTP session and checks what reaches the file, what
 * progress is reported and which reason a failure carries. The fixture opens a new file in a
 * sandbox and passes its descriptor, the expected length and the SHA-256 digest to the transfer. A
 * test first queues replies or installs a handler on the shared session, then calls `run`, which
 * turns a `VerifiedTransferError` into a comparable tuple. Redirect rules, the stall watchdog and
 * cancellation are driven through the options and the stop token.
 */
#include "TolvaneCore/Transfer/VerifiedTransfer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using Reason = VerifiedTransferError::Reason;

// 150,003 bytes is deliberately not a multiple of 65,536: it splits into two full chunks and a
// last one of 18,931, so the progress test also covers a partial chunk. `bodyBytes` is computed
// from this string, so it must stay below it in the file.
const std::string body = std::string(150'000, 'v') + "end";
const auto bodyBytes = static_cast<std::int64_t>(body.size());
const URL address = *URL::parse("https://files.example.test/a/b/file.bin");

// Tests can declare a length that differs from the body they send, which is how the wrong-length,
// oversize and truncated cases are told apart.
HttpHeaders sized(std::size_t length, HttpHeaders more = {}) {
    more.emplace_back("Content-Length", std::to_string(length));
    return more;
}

class VerifiedTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `O_EXCL` makes the open fail if the file already exists, so a test cannot pass on
        // leftover content. The descriptor is write-only; tests read the result back through the
        // path.
        fd_ =
            ::open((sandbox_ / "file.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        options_.session = session_;
    }
    // GoogleTest calls this before the members are destroyed, so the descriptor is closed while
    // the sandbox still exists.
    void TearDown() override { ::close(fd_); }

    // The failure of one run (its reason, status and Retry-After), or none on success.
    std::optional<std::tuple<Reason, int, std::optional<std::int64_t>>> run(
        const VerifiedTransfer::Digest& sha = SHA256::digest(body)) {
        try {
            // Only `VerifiedTransferError` is translated. A cancellation or an unexpected
            // exception leaves this helper and fails the test that called it.
            VerifiedTransfer::run(address, bodyBytes, sha, fd_, options_);
            return std::nullopt;
        } catch (const VerifiedTransferError& error) {
            return std::tuple{error.reason, error.status, error.retryAfterSeconds};
        }
    }

    test::Sandbox sandbox_;
    int fd_ = -1;
    std::shared_ptr<test::FakeHttpSession> session_ = std::make_shared<test::FakeHttpSession>();
    VerifiedTransfer::Options options_;
};

TEST_F(VerifiedTransferTest, WritesThePublishedFileAndReportsEveryChunk) {
    // The padding and capital letter in ` Identity ` must not matter: the value is compared after
    // trimming and without regard to case.
    session_->reply(200, body, sized(body.size(), {{"Content-Encoding", " Identity "}}));
    std::vector<std::int64_t> received;
    options_.progress = [&](std::int64_t got, std::int64_t total) {
        EXPECT_EQ(total, bodyBytes);
        received.push_back(got);
    };
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(test::Sandbox::read(sandbox_ / "file.bin"), body);
    // Progress counts are cumulative and start with a 0 before any data: 65,536, then 131,072,
    // then the full 150,003.
    EXPECT_EQ(received, (std::vector<std::int64_t>{0, 65536, 131072, bodyBytes}));
    ASSERT_EQ(session_->requests().size(), 1u);
    EXPECT_EQ(session_->requests()[0].headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));
}

TEST_F(VerifiedTransferTest, NamesWhyAnAnswerIsNotThePublishedFile) {
    struct Row {
        const char* name;
        int status;
        std::string reply;
        HttpHeaders headers;
        Reason reason;
        // Failures found in the headers or body of a 200 answer report status 0; the real status
        // is carried for redirects and refusals.
        int reportedStatus = 0;
        std::optional<std::int64_t> retryAfter = std::nullopt;
    };
    // The rows separate checks that are easy to confuse. `other length` sends the right body but
    // declares one byte less, `longer body` declares the right length but sends one byte more, and
    // `wrong bytes` matches in length so that only the digest can reject it.
    const std::vector<Row> rows = {
        {"302 without a rule", 302, "", {{"Location", "/x"}}, Reason::redirect, 302},
        {"304", 304, "", {}, Reason::redirect, 304},
        {"404", 404, "", {}, Reason::refused, 404},
        {"503 Retry-After", 503, "", {{"Retry-After", " 30 "}}, Reason::refused, 503, 30},
        {"gzip", 200, body, sized(body.size(), {{"Content-Encoding", "gzip"}}),
         Reason::encodedBody},
        {"no length", 200, body, {}, Reason::wrongLength},
        {"other length", 200, body, sized(body.size() - 1), Reason::wrongLength},
        {"longer body", 200, body + "!", sized(body.size()), Reason::oversize},
        {"short body", 200, body.substr(0, 10), sized(body.size()), Reason::truncated},
        {"wrong bytes", 200, std::string(body.size(), 'x'), sized(body.size()),
         Reason::hashMismatch},
    };
    for (const Row& row : rows) {
        session_->reply(row.status, row.reply, row.headers);
        EXPECT_EQ(run(), std::tuple(row.reason, row.reportedStatus, row.retryAfter)) << row.name;
    }
    // Errors thrown by the session are sorted too: an unusable server response becomes `notHTTP`,
    // while a lost connection becomes `connection`.
    session_->replyWith(
        [](const HttpRequest&) -> HttpResponse { throw URLError(URLError::badServerResponse); });
    EXPECT_EQ(run(), std::tuple(Reason::notHTTP, 0, std::nullopt));
    session_->replyWith([](const HttpRequest&) -> HttpResponse {
        throw URLError(URLError::networkConnectionLost);
    });
    EXPECT_EQ(run(), std::tuple(Reason::connection, 0, std::nullopt));
}

TEST_F(VerifiedTransferTest, FollowsOnlyTheRedirectsTheRuleAllows) {
    session_->reply(302, "", {{"Location", "c.bin"}});
    session_->reply(301, "", {{"Location", "//other.example.test/d.bin"}});
    std::vector<std::pair<std::string, int>> asked;
    options_.allowsRedirect = [&](const URL& target, int followed) {
        asked.emplace_back(target.absoluteString(), followed);
        // The rule receives the resolved target and the number of redirects already followed. For
        // `c.bin` that is 0, so it is followed; for `d.bin` it is 1, so the run ends with the 301
        // and no third request is sent.
        return followed < 1;
    };
    EXPECT_EQ(run(), std::tuple(Reason::redirect, 301, std::nullopt));
    EXPECT_EQ(asked,
              (std::vector<std::pair<std::string, int>>{{"https://files.example.test/a/b/c.bin", 0},
                                                        {"https://other.example.test/d.bin", 1}}));
    ASSERT_EQ(session_->requests().size(), 2u);
    EXPECT_EQ(session_->requests()[1].url, "https://files.example.test/a/b/c.bin");
}

TEST_F(VerifiedTransferTest, TheWatchdogEndsASilentTransferOnItsOwnClock) {
    // Every reading of the injected clock is a second after the one before, so the watchdog
    // sees each touch as a second old; the fake server offers empty chunks (which count as
    // activity) until the failure the watchdog records makes the transfer refuse them.
    auto fakeNow = std::make_shared<std::atomic<std::int64_t>>(0);
    // `fetch_add` returns the value before the addition, so readings are 0 ms, 1000 ms, 2000 ms
    // and so on. The atomic keeps them distinct when several threads read the clock.
    options_.monotonic = [fakeNow] {
        return std::chrono::steady_clock::time_point(
            std::chrono::milliseconds(fakeNow->fetch_add(1'000)));
    };
    options_.stallTimeoutSeconds = 1;
    session_->replyWith([](const HttpRequest& request) {
        HttpResponse response;
        response.status = 200;
        response.headers = sized(body.size());
        if (!request.onResponse(200, response.headers)) return response;
        // This limit uses the real clock, so a watchdog that fails to act ends the test after 30
        // seconds with a wrong reason instead of hanging it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (request.onBodyData("") && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The body is also incomplete at this point, yet the expected reason is `stalled`: the
        // failure recorded first must win over truncation.
        response.bodyComplete = false;
        return response;
    });
    EXPECT_EQ(run(), std::tuple(Reason::stalled, 0, std::nullopt));
    // The values fit a quarter of the timeout held between 50 ms and 1 s: 60 s would give 15 s and
    // is capped, 2 s gives 500 ms, and 0.1 s would give 25 ms and is raised.
    EXPECT_EQ(VerifiedTransfer::watchdogPeriod(60), std::chrono::milliseconds(1000));
    EXPECT_EQ(VerifiedTransfer::watchdogPeriod(2), std::chrono::milliseconds(500));
    EXPECT_EQ(VerifiedTransfer::watchdogPeriod(0.1), std::chrono::milliseconds(50));
}

TEST_F(VerifiedTransferTest, ACancelBeforeTheStartSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    // Calls the transfer directly because the fixture's `run` passes no stop token.
    EXPECT_THROW(VerifiedTransfer::run(address, bodyBytes, SHA256::digest(body), fd_, options_,
                                       stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(session_->requests().empty());
}

TEST(VerifiedTransferRedirect, ResolvesTargets) {
    const URL base = *URL::parse("https://host.example:8443/a/b/file.zip?q=1");
    const auto target = [&](const std::string& location) -> std::string {
        // The header name is lower-case here and capitalised in the tests above, so the lookup
        // must ignore case.
        const auto url = VerifiedTransfer::redirectTarget(base, {{"location", location}});
        return url ? url->absoluteString() : "none";
    };
    EXPECT_EQ(target("https://other.example/x"), "https://other.example/x");
    // A path keeps the base's port 8443, whereas `//cdn.example/y` takes just the scheme and drops
    // it. A relative name replaces the last path segment, and the query `q=1` is not carried over.
    // Unparseable text gives the same empty result as a missing header.
    EXPECT_EQ(target("/x"), "https://host.example:8443/x");
    EXPECT_EQ(target("//cdn.example/y"), "https://cdn.example/y");
    EXPECT_EQ(target("c.zip"), "https://host.example:8443/a/b/c.zip");
    EXPECT_EQ(target("bad url"), "none");
    EXPECT_EQ(VerifiedTransfer::redirectTarget(base, {}), std::nullopt);
}

}  // namespace
}  // namespace tolvane
