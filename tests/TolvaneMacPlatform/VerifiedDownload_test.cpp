/*
 * Runs VerifiedDownload::run against a scripted HTTP session and checks what it writes, what it
 * reports and which error it raises. The fixture opens a fresh file and passes the session and a
 * settable clock through options_. A test queues its replies first, then starts the download, then
 * compares the resulting GameError, the written bytes or the recorded requests. Replies are used
 * in the order they were queued, so a followed redirect needs two of them. The cancellation tests
 * call VerifiedDownload::run directly because they need a stop token.
 */
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::FakeHttpSession;

// 200,003 bytes in total. The tail differs from the filler, so bytes written in the wrong place
// show up when the file is compared.
const std::string body = std::string(200'000, 'g') + "end";
const std::string digest = Hex::lower(SHA256::digest(body));
const URL address = *URL::parse("https://bucket.s3.amazonaws.com/varirode/game.zip");

// Takes the extra headers by value and adds Content-Length to that copy. Passing a length other
// than the body's is how a test makes the header lie.
HttpHeaders sized(std::size_t length, HttpHeaders more = {}) {
    more.emplace_back("Content-Length", std::to_string(length));
    return more;
}

class VerifiedDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // O_EXCL guarantees that the test starts from a file it has just created. The fixture owns
        // the descriptor: run() writes through it and TearDown closes it.
        fd_ = ::open((sandbox_ / "download.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     0600);
        ASSERT_GE(fd_, 0);
        options_.session = session_;
        // Reads the member on each call, so a test can move time forward in the middle of a
        // request by changing nowMs_.
        options_.now = [this] { return nowMs_; };
    }
    void TearDown() override { ::close(fd_); }

    // The failure of one run, or none on success.
    std::optional<GameError> run(std::int64_t bytes = static_cast<std::int64_t>(body.size()),
                                 const std::string& sha = digest) {
        // Only a GameError becomes a return value. A CancellationError would leave this helper and
        // fail the test.
        try {
            VerifiedDownload::run(address, bytes, sha, fd_, options_);
            return std::nullopt;
        } catch (const GameError& error) {
            return error;
        }
    }
    std::string written() const { return test::Sandbox::read(sandbox_ / "download.zip"); }

    test::Sandbox sandbox_;
    int fd_ = -1;
    std::shared_ptr<FakeHttpSession> session_ = std::make_shared<FakeHttpSession>();
    VerifiedDownload::Options options_;
    std::int64_t nowMs_ = 1'000'000;
};

TEST_F(VerifiedDownloadTest, WritesAndVerifiesThePublishedFile) {
    // IDENTITY in capitals must count as an unencoded body, so the coding name has to be compared
    // without regard to case.
    session_->reply(200, body, sized(body.size(), {{"Content-Encoding", "IDENTITY"}}));
    std::vector<GameDownloadProgress> reports;
    options_.progress = [&](const GameDownloadProgress& p) { reports.push_back(p); };
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(written(), body);

    const auto requests = session_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, address.absoluteString());
    EXPECT_EQ(requests[0].headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));
    // One report comes with zero bytes received and a later one with all 200,003. The fatal check
    // also keeps front() and back() off an empty vector.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(),
              (GameDownloadProgress{0, static_cast<std::int64_t>(body.size()), 0}));
    EXPECT_EQ(reports.back().receivedBytes, static_cast<std::int64_t>(body.size()));
}

TEST_F(VerifiedDownloadTest, RefusesBadMetadataAndExpiredLinksBeforeAnyRequest) {
    // 64 characters, the right length for a SHA-256 in hex, but with one capital letter. The
    // 63-character value below fails on its length instead.
    const std::string upper = std::string(63, 'a') + "A";
    EXPECT_EQ(run(0),
              GameError(GameErrorCode::invalidPackage, "the download metadata is not valid"));
    EXPECT_EQ(run(10, std::string(63, 'a')),
              GameError(GameErrorCode::invalidPackage, "the download metadata is not valid"));
    EXPECT_EQ(run(10, upper),
              GameError(GameErrorCode::invalidPackage, "the download metadata is not valid"));
    // An expiry equal to the current time already counts as expired: both are 1,000,000 here.
    options_.expiresAt = nowMs_;
    EXPECT_EQ(run(), GameError(GameErrorCode::linkExpired, "the download link has expired"));
    // None of the four calls may reach the session, so the metadata and expiry checks have to come
    // before the request.
    EXPECT_TRUE(session_->requests().empty());
}

TEST_F(VerifiedDownloadTest, RefusesEveryAnswerThatIsNotThePublishedFile) {
    // Same length as the real body, so every size check passes and only the digest can tell the
    // two apart.
    const std::string wrongBody = std::string(body.size() - 1, 'g') + "x";
    const std::string big = body + "!";
    struct Row {
        const char* name;
        int status;
        std::string reply;
        HttpHeaders headers;
        std::optional<std::int64_t> expiresAt;
        GameError expected;
    };
    // The clock stands at 1,000,000, so an expiry of 2,000,000 still lies ahead and a 403 is a
    // plain refusal. Retry-After counts only as a number of seconds: " 30 " is trimmed to 30,
    // while the date form leaves the error without a delay. No allowsRedirect rule is set, so the
    // 302 is refused, and a 304 gets the same reason.
    const std::vector<Row> rows = {
        {"403 before expiry",
         403,
         "",
         {},
         2'000'000,
         GameError(GameErrorCode::downloadFailed, "the storage refused the download", 403)},
        {"403 without expiry",
         403,
         "",
         {},
         std::nullopt,
         GameError(GameErrorCode::downloadFailed, "the storage refused the download", 403)},
        {"302",
         302,
         "",
         {{"Location", "https://elsewhere.example/x"}},
         std::nullopt,
         GameError(GameErrorCode::downloadFailed, "the storage tried to redirect, which is refused",
                   302)},
        {"304",
         304,
         "",
         {},
         std::nullopt,
         GameError(GameErrorCode::downloadFailed, "the storage tried to redirect, which is refused",
                   304)},
        {"503 Retry-After 30",
         503,
         "",
         {{"Retry-After", " 30 "}},
         std::nullopt,
         GameError(GameErrorCode::downloadFailed, "the storage refused the download", 503, 30)},
        {"503 Retry-After date",
         503,
         "",
         {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
         std::nullopt,
         GameError(GameErrorCode::downloadFailed, "the storage refused the download", 503)},
        {"gzip", 200, body, sized(body.size(), {{"Content-Encoding", "gzip"}}), std::nullopt,
         GameError(GameErrorCode::checksumFailed, "the storage sent an encoded body")},
        {"no length",
         200,
         body,
         {},
         std::nullopt,
         GameError(GameErrorCode::checksumFailed, "the download size is not the published one")},
        {"other length", 200, body, sized(body.size() + 1), std::nullopt,
         GameError(GameErrorCode::checksumFailed, "the download size is not the published one")},
        {"longer body", 200, big, sized(body.size()), std::nullopt,
         GameError(GameErrorCode::checksumFailed, "the storage sent more bytes than published")},
        {"short body", 200, body.substr(0, 1000), sized(body.size()), std::nullopt,
         GameError(GameErrorCode::downloadFailed,
                   "the transfer ended before the whole file arrived")},
        {"wrong digest", 200, wrongBody, sized(body.size()), std::nullopt,
         GameError(GameErrorCode::checksumFailed,
                   "the download does not match its published checksum")},
    };
    for (const Row& row : rows) {
        session_->reply(row.status, row.reply, row.headers);
        // Assigned for every row, even when it is empty, so that an expiry from an earlier row
        // does not carry over.
        options_.expiresAt = row.expiresAt;
        EXPECT_EQ(run(), row.expected) << row.name;
    }
}

TEST_F(VerifiedDownloadTest, AcceptsPaddedLengthsAndEmptyCodingAndReadsExpiredLinks) {
    session_->reply(
        200, body,
        {{"Content-Length", "  " + std::to_string(body.size()) + " "}, {"Content-Encoding", ""}});
    EXPECT_EQ(run(), std::nullopt);

    // The link expires at 1,000,010. The check before the request sees 1,000,000 and lets it go
    // out; the reply then moves the clock to 1,000,010, so the same 403 that is otherwise a
    // refusal is reported as an expired link.
    options_.expiresAt = nowMs_ + 10;
    session_->replyWith([this](const HttpRequest&) {
        nowMs_ += 10;  // the link ran out while the request travelled
        HttpResponse response;
        response.status = 403;
        return response;
    });
    EXPECT_EQ(run(), GameError(GameErrorCode::linkExpired, "the download link has expired", 403));
}

TEST_F(VerifiedDownloadTest, FollowsARedirectOnlyWhenTheRuleAllowsIt) {
    // The Location is relative and must be resolved against the first address before the rule is
    // asked about it.
    session_->reply(302, "", {{"Location", "/moved/game.zip"}});
    session_->reply(200, body, sized(body.size()));
    std::vector<std::pair<std::string, int>> asked;
    options_.allowsRedirect = [&](const URL& target, int followed) {
        asked.emplace_back(target.absoluteString(), followed);
        // The count covers redirects already followed and is 0 at the first question, so this rule
        // allows exactly one.
        return followed < 1;
    };
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                         {"https://bucket.s3.amazonaws.com/moved/game.zip", 0}}));
    const auto requests = session_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].url, "https://bucket.s3.amazonaws.com/moved/game.zip");
    EXPECT_EQ(requests[1].headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));
}

TEST_F(VerifiedDownloadTest, AFullDiskIsALocalFailure) {
    // On Linux this device opens normally and fails every write with ENOSPC, which gives a full
    // disk without filling one. The shared run() helper always writes to fd_, so the call is
    // spelled out here.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    session_->reply(200, body, sized(body.size()));
    std::optional<GameError> failure;
    try {
        VerifiedDownload::run(address, static_cast<std::int64_t>(body.size()), digest, full,
                              options_);
    } catch (const GameError& error) {
        failure = error;
    }
    ::close(full);
    EXPECT_EQ(failure,
              GameError(GameErrorCode::diskSpace, "there is not enough free disk space", -1));
}

TEST_F(VerifiedDownloadTest, CancellingBeforeTheStartSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(VerifiedDownload::run(address, static_cast<std::int64_t>(body.size()), digest, fd_,
                                       options_, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(session_->requests().empty());
}

TEST_F(VerifiedDownloadTest, CancellingMidTransferEndsItUnlessAFailureCameFirst) {
    std::stop_source stop;
    const auto midway = [&](std::string firstChunk) {
        // stop is captured by reference so that the handler cancels whichever source is current
        // when it runs. firstChunk is copied because the handler outlives this call.
        session_->replyWith([&stop, firstChunk](const HttpRequest& request) {
            HttpResponse response;
            response.status = 200;
            response.headers = sized(body.size());
            request.onResponse(200, response.headers);
            request.onBodyData(firstChunk);
            stop.request_stop();
            response.bodyComplete = false;
            return response;
        });
    };
    const auto size = static_cast<std::int64_t>(body.size());
    midway(body.substr(0, 1000));
    EXPECT_THROW(VerifiedDownload::run(address, size, digest, fd_, options_, stop.get_token()),
                 CancellationError);

    // A stop request cannot be withdrawn, so the second half needs a new source.
    stop = std::stop_source();
    // 200,011 bytes arrive before the stop is requested. The overflow is already known by then and
    // must win over the cancellation.
    midway(body + "overflow");
    try {
        VerifiedDownload::run(address, size, digest, fd_, options_, stop.get_token());
        ADD_FAILURE() << "an overlong body was accepted";
    } catch (const GameError& error) {
        EXPECT_EQ(error, GameError(GameErrorCode::checksumFailed,
                                   "the storage sent more bytes than published"));
    }
}

TEST_F(VerifiedDownloadTest, TheWatchdogEndsASilentTransferOnItsOwnClock) {
    // The fake clock jumps past the stall limit once the headers arrived and nothing more comes;
    // the watchdog (ticking every 250 ms for a 1 s limit) must notice on its next tick. The
    // reply ends once the watchdog has read the clock twice since the jump: its first tick
    // after it has then run to its end (the ticks run one after the other).
    struct Clock {
        std::mutex mutex;
        std::condition_variable read;
        std::int64_t nowMs = 0;
        int readsSinceJump = 0;
    };
    auto clock = std::make_shared<Clock>();
    options_.monotonic = [clock] {
        std::lock_guard lock(clock->mutex);
        // Counts only reads that see the jumped time; reads at 0 prove nothing about the watchdog.
        if (clock->nowMs > 0) ++clock->readsSinceJump;
        clock->read.notify_all();
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->nowMs));
    };
    options_.stallTimeout = 1;
    session_->replyWith([clock](const HttpRequest& request) {
        HttpResponse response;
        response.status = 200;
        response.headers = sized(body.size());
        request.onResponse(200, response.headers);
        std::unique_lock lock(clock->mutex);
        // The clock showed 0 until now, so exactly 1,000 ms have passed and reaching the limit is
        // enough to count as a stall. Waiting releases the mutex, which lets the watchdog read the
        // clock; the 20 s bound keeps a missing tick from hanging the test.
        clock->nowMs = 1'000;
        EXPECT_TRUE(clock->read.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return clock->readsSinceJump >= 2; }));
        response.bodyComplete = false;
        return response;
    });
    EXPECT_EQ(run(), GameError(GameErrorCode::downloadFailed, "the download stalled"));
    // The period does not simply grow with the limit. A quarter of it, as in the 1 s case above,
    // would give 15 s and 25 ms here, but the results are held to 1,000 ms and 50 ms.
    EXPECT_EQ(VerifiedDownload::watchdogPeriod(60), std::chrono::milliseconds(1000));
    EXPECT_EQ(VerifiedDownload::watchdogPeriod(0.1), std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tolvane
