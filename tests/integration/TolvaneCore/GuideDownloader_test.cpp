/*
 * Downloads a guide video from the loopback platform and checks both the good path and the
 * storage's failures. The guide's descriptor is fetched from the server and run through the real
 * enrollment parser, then handed to the downloader, which returns a staged file that a separate
 * promote step turns into the final one. For the failures, the server is told how the next
 * download should misbehave before the download starts, and the target folder must be empty
 * afterwards.
 */
#include "TolvaneCore/Guide/GuideDownloader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Kind = GuideDownloadError::Kind;

// Milliseconds of the system clock, handed to the downloader as its source of the current time.
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The core's own guide download against the loopback platform's storage, with its faults.
class GuideDownloaderLoopback : public ::testing::Test {
protected:
    test::LocalPlatformProcess server;
    std::shared_ptr<HttpSession> http = HttpSession::make();
    test::Sandbox sandbox;
    // Built from `sandbox`, so it has to stay declared after it.
    fs::path folder = sandbox / "tolvane-guide-1";

    // Returns only the reply's body and doesn't look at the status, so a refused control call
    // surfaces later, in the step that relied on it.
    std::string call(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) const {
        HttpRequest request;
        request.method = method;
        request.url = server.baseURL() + path;
        request.body = std::move(body);
        return http->perform(request).body;
    }
    UrlPolicy policy() const { return UrlPolicy("127.0.0.1", {}, server.port()); }
    // Wraps the server's guide in a minimal onboarding enrollment so the production parser and URL
    // policy judge it. `value()` throws if the parser finds no guide.
    OnboardingGuide descriptor() const {
        const JSONValue guide = *JSONValue::parse(call("GET", "/api/app/v1/test/guide"))["guide"];
        const JSONValue enrollment = JSONValue::parse(
            R"({"kind":"onboarding","onboarding":{"guide":)" + guide.encoded() + "}}");
        return OnboardingGuide::parse(enrollment, "onboarding", policy()).guide().value();
    }
    // A missing folder counts as zero files, since a directory iterator would throw on it.
    std::size_t fileCount() const {
        return fs::exists(folder) ? static_cast<std::size_t>(std::distance(
                                        fs::directory_iterator(folder), fs::directory_iterator()))
                                  : 0;
    }
};

TEST_F(GuideDownloaderLoopback, DownloadsTheVerifiedVideo) {
    const OnboardingGuide guide = descriptor();
    const GuideDownloader downloader(policy(), 60, wallClockMs);
    const std::string staging = downloader.download(guide, folder, 1);
    const fs::path file = GuideDownloader::promote(guide, staging, folder);
    // Hashes the promoted file afresh instead of relying on the downloader's own check.
    SHA256 hash;
    hash.update(test::Sandbox::read(file));
    EXPECT_EQ(hash.finalizeHex(), guide.sha256);
}

TEST_F(GuideDownloaderLoopback, FaultsOfTheStorageFailAsTheirCaseAndLeaveNoFile) {
    struct Row {
        const char* mode;
        GuideDownloadError expected;
    };
    const std::vector<Row> rows = {
        {"stall", GuideDownloadError(Kind::network)},
        {"short", GuideDownloadError(Kind::network)},
        {"wrong_hash", GuideDownloadError(Kind::hashMismatch)},
        {"redirect", GuideDownloadError(Kind::redirect)},
        {"forbidden", GuideDownloadError::refused(403)},
    };
    // A stall limit of half a second: the watchdog, not the server's 30 s hold, ends the stall.
    const GuideDownloader downloader(policy(), 0.5, wallClockMs);
    for (const auto& row : rows) {
        // The script has to be in place before the download below, which is what meets the fault.
        call("POST", "/_control/games/script",
             std::string(R"({"guide":{"downloads":[")") + row.mode + "\"]}}");
        const auto started = std::chrono::steady_clock::now();
        // Only the downloader's own error type is caught; any other exception leaves the loop and
        // fails the test.
        try {
            (void)downloader.download(descriptor(), folder, 1);
            ADD_FAILURE() << row.mode << ": downloaded";
        } catch (const GuideDownloadError& error) {
            EXPECT_EQ(error, row.expected) << row.mode << ": " << error.what();
        }
        // The 20 s bound lies below the server's 30 s hold, so a stall that ended only when the
        // server let go would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << row.mode;
        EXPECT_EQ(fileCount(), 0u) << row.mode;
    }
}

}  // namespace
}  // namespace tolvane
