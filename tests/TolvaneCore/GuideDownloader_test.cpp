/*
 * Drives the guide download from descriptor to promoted file against a scripted HTTP session, a
 * fixed clock and a sandbox folder. A download checks the descriptor, streams the body into a
 * staging file, verifies length and hash, and returns the staging name; promote then gives that
 * file its final name. The tests pin which error kind each failure maps to, and that a failed or
 * cancelled transfer leaves no staging file behind.
 */
#include "TolvaneCore/Guide/GuideDownloader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Kind = GuideDownloadError::Kind;

// The downloader gets this value through its clock function, so expiry does not depend on when the
// test runs.
constexpr std::int64_t nowMs = 1'800'000'000'000;
// The body is 24 bytes long; SilentSession announces the same length as a literal, so the two must
// change together.
const std::string video = "a small guide video body";
const UrlPolicy policy("platform.example.test");

// Builds a descriptor that passes each check: it expires 60 s after the fixed clock, and its size
// and hash are computed from the body. The failure tests start from it and spoil one field at a
// time.
OnboardingGuide goodGuide() {
    SHA256 hash;
    hash.update(video);
    return OnboardingGuide{*URL::parse("https://guides.s3.amazonaws.com/guide.mp4"),
                           nowMs + 60'000,
                           hash.finalizeHex(),
                           static_cast<std::int64_t>(video.size()),
                           3,
                           "en"};
}

HttpHeaders lengthHeader(std::size_t length) {
    return {{"Content-Length", std::to_string(length)}};
}

// The guide folder is named but not created, so a test can tell whether the downloader made it.
// Member order matters: folder is built from sandbox and used from session. Replacing used swaps
// the transport, while session still holds the scripted replies and recorded requests.
struct Harness {
    test::Sandbox sandbox;
    fs::path folder = sandbox / "guide";
    std::shared_ptr<test::FakeHttpSession> session = std::make_shared<test::FakeHttpSession>();
    std::shared_ptr<HttpSession> used = session;
    double stall = 60;

    GuideDownloader downloader() const {
        // The lambda captures its own shared pointer, so the session outlives this call. Changes
        // to used or stall must be made before downloader() is called, because each downloader is
        // built from their current values.
        auto chosen = used;
        return GuideDownloader(
            policy, stall, [] { return nowMs; }, [chosen] { return chosen; });
    }
    std::vector<std::string> files() const {
        std::vector<std::string> found;
        // A missing folder counts as empty; directory_iterator would throw on it.
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename());
        return found;
    }
};

// Returns the download error, or nothing on success. Other exceptions, such as CancellationError,
// are not caught here and would fail the calling test.
std::optional<GuideDownloadError> errorOf(const Harness& h, const OnboardingGuide& guide,
                                          std::int64_t attempt = 1) {
    try {
        (void)h.downloader().download(guide, h.folder, attempt);
    } catch (const GuideDownloadError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(GuideDownloader, VerifiedBodyStaysAsTheStagingFileWithProgress) {
    Harness h;
    // The padded length and the upper-case encoding name must both be accepted, so the headers are
    // compared after trimming and without regard to case.
    h.session->reply(200, video,
                     {{"Content-Length", " " + std::to_string(video.size()) + " "},
                      {"Content-Encoding", "IDENTITY"}});
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const std::string staging = h.downloader().download(
        goodGuide(), h.folder, 7,
        [&](std::int64_t r, std::int64_t t) { reports.emplace_back(r, t); });
    // The result is a bare file name, not a path, and carries the attempt number 7 passed above.
    EXPECT_EQ(staging, "onboarding-guide-" + goodGuide().sha256 + ".7.part");
    EXPECT_EQ(test::Sandbox::read(h.folder / staging), video);
    const auto total = static_cast<std::int64_t>(video.size());
    ASSERT_FALSE(reports.empty());
    // Progress opens with a report of zero bytes and closes with the full size, so a progress bar
    // can rely on both ends.
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, total));
    EXPECT_EQ(reports.back(), std::make_pair(total, total));

    const auto requests = h.session->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Asking for the identity encoding keeps the received bytes comparable with the descriptor's
    // size and hash, which describe the file itself.
    EXPECT_EQ(requests[0].headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));

    const fs::path promoted = GuideDownloader::promote(goodGuide(), staging, h.folder);
    EXPECT_EQ(promoted, h.folder / *GuideDownloader::fileName(goodGuide()));
    EXPECT_EQ(test::Sandbox::read(promoted), video);
}

TEST(GuideDownloader, EveryReplyThatIsNotTheVideoFailsAndLeavesNoFile) {
    std::string oneWrong = video;
    // Flipping one bit keeps the length right, so only the hash check can reject this body.
    oneWrong.back() ^= 1;
    struct Row {
        const char* name;
        int status;
        std::string body;
        HttpHeaders headers;
        GuideDownloadError expected;
    };
    const auto n = video.size();
    // The kind depends on how the reply fails. 403, 404 and 410 count as refused, but 401 and
    // server errors as network failures. An announced length must equal the descriptor's, so 29
    // instead of 24 is a size mismatch. A body that runs past the right length is a size mismatch
    // too, while one that stops at 23 of 24 bytes is a broken transfer and so a network failure.
    const std::vector<Row> rows = {
        {"302",
         302,
         "",
         {{"Location", "https://elsewhere.s3.amazonaws.com/x"}},
         GuideDownloadError(Kind::redirect)},
        {"403", 403, "", {}, GuideDownloadError::refused(403)},
        {"404", 404, "", {}, GuideDownloadError::refused(404)},
        {"410", 410, "", {}, GuideDownloadError::refused(410)},
        {"401", 401, "", {}, GuideDownloadError(Kind::network)},
        {"500", 500, "", {}, GuideDownloadError(Kind::network)},
        {"503", 503, "", {}, GuideDownloadError(Kind::network)},
        {"no length", 200, video, {}, GuideDownloadError(Kind::sizeMismatch)},
        {"other length", 200, video, lengthHeader(n + 5), GuideDownloadError(Kind::sizeMismatch)},
        {"not a number",
         200,
         video,
         {{"Content-Length", "24x"}},
         GuideDownloadError(Kind::sizeMismatch)},
        {"compressed",
         200,
         video,
         {{"Content-Length", std::to_string(n)}, {"Content-Encoding", "gzip"}},
         GuideDownloadError(Kind::sizeMismatch)},
        {"one byte more", 200, video + "!", lengthHeader(n),
         GuideDownloadError(Kind::sizeMismatch)},
        {"one byte short", 200, video.substr(1), lengthHeader(n),
         GuideDownloadError(Kind::network)},
        {"one byte wrong", 200, oneWrong, lengthHeader(n), GuideDownloadError(Kind::hashMismatch)},
    };
    for (const auto& row : rows) {
        Harness h;
        h.session->reply(row.status, row.body, row.headers);
        const auto error = errorOf(h, goodGuide());
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(*error, row.expected) << row.name << ": " << error->what();
        // Only a refused address is worth replacing with a new one; the other kinds must not ask
        // for it.
        EXPECT_EQ(error->needsFreshAddress(), row.expected.kind == Kind::refused) << row.name;
        EXPECT_TRUE(h.files().empty()) << row.name;
    }
}

TEST(GuideDownloader, RefusesBeforeAnyRequestWhenTheDescriptorCannotWork) {
    OnboardingGuide expired = goodGuide();
    // An expiry equal to the current time already counts as expired. It is reported like a 403
    // from the server, so the caller's handling of a refused address covers both.
    expired.downloadExpiresAtUnixMs = nowMs;
    OnboardingGuide foreign = goodGuide();
    foreign.downloadURL = *URL::parse("https://guides.example.com/guide.mp4");
    OnboardingGuide empty = goodGuide();
    empty.bytes = 0;
    OnboardingGuide upper = goodGuide();
    // The length and the digits are valid hex; it is refused for the upper case alone.
    upper.sha256 = std::string(64, 'A');
    struct Row {
        const char* name;
        OnboardingGuide guide;
        std::int64_t attempt;
        GuideDownloadError expected;
    };
    const std::vector<Row> rows = {
        {"expired", expired, 1, GuideDownloadError::refused(403)},
        {"foreign host", foreign, 1, GuideDownloadError(Kind::notAllowed)},
        {"no bytes", empty, 1, GuideDownloadError(Kind::notAllowed)},
        {"upper-case sha", upper, 1, GuideDownloadError(Kind::notAllowed)},
        {"attempt 0", goodGuide(), 0, GuideDownloadError(Kind::notAllowed)},
    };
    for (const auto& row : rows) {
        Harness h;
        EXPECT_EQ(errorOf(h, row.guide, row.attempt), row.expected) << row.name;
        EXPECT_TRUE(h.session->requests().empty()) << row.name;
        // The descriptor is checked before the folder is touched, so a refusal leaves nothing on
        // disk.
        EXPECT_FALSE(fs::exists(h.folder)) << row.name;
    }
}

TEST(GuideDownloader, FolderOrStagingNameInTheWayIsADiskFailure) {
    Harness h;
    // This is the very staging name of attempt 1, which errorOf uses by default.
    h.sandbox.write("guide/onboarding-guide-" + goodGuide().sha256 + ".1.part", "taken");
    EXPECT_EQ(errorOf(h, goodGuide()), GuideDownloadError(Kind::disk));
    // The clean-up after a failure must not delete a file that this download did not create.
    EXPECT_EQ(test::Sandbox::read(h.folder / h.files().at(0)), "taken");

    Harness linked;
    fs::create_directory(linked.sandbox / "real");
    // The link leads to a real folder of the same user and is still refused, before a request is
    // sent.
    fs::create_symlink(linked.sandbox / "real", linked.folder);
    EXPECT_EQ(errorOf(linked, goodGuide()), GuideDownloadError(Kind::disk));
    EXPECT_TRUE(linked.session->requests().empty());

    // The staging name must belong to the guide being promoted; this one carries a different hash
    // part.
    EXPECT_THROW(GuideDownloader::promote(goodGuide(), "onboarding-guide-x.1.part", h.folder),
                 GuideDownloadError);
    OnboardingGuide bad = goodGuide();
    bad.sha256 = "nothex";
    EXPECT_EQ(GuideDownloader::fileName(bad), std::nullopt);
    EXPECT_THROW(GuideDownloader::promote(bad, h.files().at(0), h.folder), GuideDownloadError);
}

// Sends the headers, then nothing until the exchange is stopped (or 30 s pass).
class SilentSession final : public HttpSession {
public:
    // Delivers 4 of the 24 announced bytes and then stalls. The wait predicate is constantly
    // false, so the wait ends only on a stop request or after 30 s; the _any variant is needed
    // because it accepts a stop token. A stop surfaces as CancellationError, as if the caller had
    // cancelled.
    HttpResponse perform(const HttpRequest& request, std::stop_token stop) const override {
        if (request.onResponse && !request.onResponse(200, {{"Content-Length", "24"}})) return {};
        if (request.onBodyData) (void)request.onBodyData("half");
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
        if (stop.stop_requested()) throw CancellationError{};
        HttpResponse reply;
        reply.status = 200;
        return reply;
    }
};

TEST(GuideDownloader, WatchdogEndsASilentTransferAsANetworkFailure) {
    // The values fit a quarter of the stall time, held between 50 and 1000 ms: 60 s would give 15
    // s and is cut to 1000 ms, 0.1 s would give 25 ms and is raised to 50 ms, and 2 s gives 500
    // ms.
    EXPECT_EQ(GuideDownloader::watchdogPeriod(60), std::chrono::milliseconds(1000));
    EXPECT_EQ(GuideDownloader::watchdogPeriod(0.1), std::chrono::milliseconds(50));
    EXPECT_EQ(GuideDownloader::watchdogPeriod(2), std::chrono::milliseconds(500));

    Harness h;
    h.used = std::make_shared<SilentSession>();
    h.stall = 0.1;
    const auto started = std::chrono::steady_clock::now();
    // The session throws CancellationError here as well, but the caller asked for no stop, so the
    // downloader has to report a network failure instead.
    EXPECT_EQ(errorOf(h, goodGuide()), GuideDownloadError(Kind::network));
    // The bound lies below the session's own 30 s limit, so passing shows that the watchdog ended
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(h.files().empty());
}

TEST(GuideDownloader, CancellationEndsTheTransferAndDeletesTheStagingFile) {
    Harness before;
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(
        (void)before.downloader().download(goodGuide(), before.folder, 1, {}, stopped.get_token()),
        CancellationError);
    EXPECT_TRUE(before.session->requests().empty());
    EXPECT_TRUE(before.files().empty());

    Harness during;
    during.used = std::make_shared<SilentSession>();
    std::stop_source stop;
    std::thread canceller;
    const auto progress = [&](std::int64_t received, std::int64_t) {
        // The opening report of zero bytes is skipped, so the stop arrives once body data has been
        // received. The thread variable may be assigned just once: the session sends a single
        // chunk, and assigning over a joinable thread would terminate the process.
        if (received > 0) canceller = std::thread([&] { stop.request_stop(); });
    };
    EXPECT_THROW((void)during.downloader().download(goodGuide(), during.folder, 1, progress,
                                                    stop.get_token()),
                 CancellationError);
    // The thread uses stop by reference and must be finished before either goes out of scope.
    canceller.join();
    EXPECT_TRUE(during.files().empty());
}

}  // namespace
}  // namespace tolvane
