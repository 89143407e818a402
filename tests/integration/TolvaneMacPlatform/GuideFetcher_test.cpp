/*
 * Runs the guide fetcher against a platform process on the loopback interface and checks both what
 * it returns and what it leaves on disk. A test first scripts the server's behaviour, then asks
 * for a descriptor, which goes through the real enrollment parse, and hands it to the fetcher.
 * Downloads end in a staging file that is either promoted or discarded. The server's request log
 * and the listing of the fetcher's folder serve as evidence, so the order of scripting, asking and
 * fetching matters.
 */
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "HostKit/Crypto/SHA256.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorCapture.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The guide video as the loopback platform publishes it, fetched by the application's fetcher
// into a folder of this process.
class GuideFetcherLoopback : public ::testing::Test {
protected:
    test::LocalPlatformProcess server;
    std::shared_ptr<HttpSession> http = HttpSession::make();
    test::Sandbox root;
    // Must stay declared after root, because its folder is derived from root.path() during member
    // initialisation.
    GuideFetcher fetcher{DownloadUrlPolicy{true, false, std::nullopt},
                         GuideFetcher::instanceDirectory(::getpid(), root.path())};

    HttpResponse call(const std::string& method, const std::string& path,
                      std::optional<std::string> body = std::nullopt) const {
        HttpRequest request;
        request.method = method;
        request.url = server.baseURL() + path;
        request.body = std::move(body);
        if (request.body) request.headers = {{"Content-Type", "application/json"}};
        return http->perform(request);
    }
    // The argument is pasted in as raw JSON, so it must already be a valid value. A failed ASSERT
    // here leaves only this helper; the calling test carries on.
    void script(const std::string& guideScript) const {
        ASSERT_EQ(call("POST", "/_control/games/script", "{\"guide\":" + guideScript + "}").status,
                  200);
    }
    // A guide descriptor as an enrollment view carries it, through the real parse.
    OnboardingGuide descriptor() const {
        // Asks the server anew on every call, so two calls can yield descriptors with different
        // expiry times.
        const JSONValue reply = JSONValue::parse(call("GET", "/api/app/v1/test/guide").body);
        return guideOf((*reply["guide"]));
    }
    OnboardingGuide guideOf(const JSONValue& guide) const {
        const JSONValue enrollment = JSONValue::parse(
            R"({"kind":"onboarding","onboarding":{"guide":)" + guide.encoded() + "}}");
        // The policy is built per call from the running server's port, which the guide's loopback
        // address has to match.
        const UrlPolicy policy("127.0.0.1", {}, server.port());
        const auto parsed = OnboardingGuide::parse(enrollment, "onboarding", policy);
        EXPECT_TRUE(parsed.isValid()) << parsed.reason().value_or("");
        return parsed.guide().value();
    }
    // A missing folder counts as empty, since directory_iterator would throw on it.
    std::set<std::string> files() const {
        std::set<std::string> found;
        if (!fs::exists(fetcher.directory)) return found;
        for (const auto& entry : fs::directory_iterator(fetcher.directory))
            found.insert(entry.path().filename());
        return found;
    }
    // Counts logged requests whose path starts with the storage prefix; descriptor and control
    // calls go to other paths and don't disturb the number.
    int storageRequests() const {
        int count = 0;
        for (const auto& request : server.requests())
            if (request.path.rfind("/storage/guides/", 0) == 0) ++count;
        return count;
    }
};

std::string sha256Of(const std::string& bytes) {
    SHA256 hash;
    hash.update(bytes);
    return hash.finalizeHex();
}

TEST_F(GuideFetcherLoopback, TheOnboardingCodeCarriesTheGuideAndItArrivesVerifiedInOurOwnFolder) {
    // The self-test scenario's onboarding participation, redeemed as a client would.
    ASSERT_EQ(
        call("POST", "/_control/scenario/selftest?unpackedBytes=1", "not a real archive").status,
        200);
    const HttpResponse redeemed =
        call("POST", "/api/app/v1/redeem",
             R"({"code":"0NB0RD","installId":"guide-test","platform":"macos","osSdk":14})");
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    const JSONValue view = *JSONValue::parse(redeemed.body)["enrollment"];
    const OnboardingGuide guide = guideOf(*(*view["onboarding"])["guide"]);
    ASSERT_GT(guide.bytes, 0);
    EXPECT_EQ(guide.durationSeconds, 3);

    int refreshes = 0;
    // The callback offers no replacement, so this fetch has to succeed with the first address, and
    // the counter shows whether it was asked.
    const auto fetched = fetcher.fetch(guide, 1, [&] {
        ++refreshes;
        return std::optional<OnboardingGuide>();
    });
    ASSERT_TRUE(fetched);
    EXPECT_EQ(refreshes, 0);
    const fs::path file = fetcher.promote(fetched->guide, fetched->staging);
    const std::string bytes = test::Sandbox::read(file);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), guide.bytes);
    EXPECT_EQ(sha256Of(bytes), guide.sha256);

    // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check.
    struct stat folder {};
    ASSERT_EQ(::lstat(fetcher.directory.c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // The mask drops the file type bits, leaving the permissions: owner only.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, ::getuid());
    EXPECT_EQ(fetcher.directory.filename(), "tolvane-guide-" + std::to_string(::getpid()));
}

TEST_F(GuideFetcherLoopback, AnExpiredOrRefusedAddressIsRefreshedOnce) {
    struct Row {
        const char* name;
        std::string script;
        int storageRequests;
    };
    // The last column is the expected number of storage requests: 0 + 1 for the expired address, 1
    // refused + 1 repeated for the 403.
    const std::vector<Row> rows = {
        // The first descriptor has already expired: no request for it at all.
        {"expired", R"({"expiresInMs":[-1000]})", 1},
        {"403 then refresh", R"({"downloads":["forbidden"]})", 2},
    };
    for (const auto& row : rows) {
        // Clears the log so that the count below belongs to this row alone.
        server.clearRequests();
        script(row.script);
        const OnboardingGuide first = descriptor();
        int refreshes = 0;
        std::optional<OnboardingGuide> fresh;
        const auto fetched = fetcher.fetch(first, 1, [&] {
            ++refreshes;
            fresh = descriptor();
            return fresh;
        });
        EXPECT_EQ(refreshes, 1) << row.name;
        ASSERT_TRUE(fetched) << row.name;
        EXPECT_EQ(fetched->guide, fresh) << row.name;
        // Shows that the two descriptors really differ, so the equality above can't hold by
        // accident.
        EXPECT_NE(fetched->guide.downloadExpiresAtUnixMs, first.downloadExpiresAtUnixMs)
            << row.name;
        EXPECT_EQ(storageRequests(), row.storageRequests) << row.name;
        // Without this the staging file would remain and the empty-folder check at the end of the
        // test would fail.
        fetcher.discard(fetched->staging);
    }

    // Refused twice: thrown, with no second refresh.
    script(R"({"downloads":["forbidden","forbidden"]})");
    int refreshes = 0;
    const auto error = failureOf([&] {
        (void)fetcher.fetch(descriptor(), 2, [&] {
            ++refreshes;
            return std::optional(descriptor());
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->httpStatus, 403);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(files().empty());
}

TEST_F(GuideFetcherLoopback, AWrongHashOrAShortBodyNeverLeavesAPlayableFile) {
    for (const char* mode : {"wrong_hash", "short", "redirect"}) {
        script(std::string(R"({"downloads":[")") + mode + "\"]}");
        // Calls download directly rather than fetch, so no refresh callback is involved.
        const auto error = failureOf([&] { (void)fetcher.download(descriptor(), 1); });
        ASSERT_TRUE(error) << mode;
        EXPECT_FALSE(GuideFetcher::needsFreshAddress(std::make_exception_ptr(*error))) << mode;
        EXPECT_TRUE(files().empty()) << mode;
    }
    // A descriptor whose size or hash is not the video's: refused by the check, never promoted.
    OnboardingGuide wrongSize = descriptor();
    // The full video is now one byte shorter than the descriptor promises.
    wrongSize.bytes += 1;
    OnboardingGuide wrongHash = descriptor();
    // Keeps the 64 hex digits of a SHA-256, so it is the digest that mismatches and not its
    // length.
    wrongHash.sha256 = std::string(64, '0');
    for (const auto& guide : {wrongSize, wrongHash}) {
        EXPECT_TRUE(failureOf([&] { (void)fetcher.download(guide, 1); }));
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(GuideFetcherLoopback, SweepRemovesADeadProcesssFolderAndKeepsALiveOnes) {
    // A child that lives until we close its pipe.
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of the write end, as otherwise its own read would never see end of
    // file. It leaves through _exit so that the fixture's destructors and the test runner don't
    // run a second time.
    if (child == 0) {
        ::close(pipeFDs[1]);
        char byte;
        (void)::read(pipeFDs[0], &byte, 1);
        ::_exit(0);
    }
    ::close(pipeFDs[0]);
    // The folder carries the child's pid although this process fills it, so the sweep is tested on
    // the pid in the name, not on who wrote the files.
    const auto childFolder = GuideFetcher::instanceDirectory(child, root.path());
    const GuideFetcher childFetcher{fetcher.policy, childFolder};
    const std::string staging = childFetcher.download(descriptor(), 1);
    (void)childFetcher.promote(descriptor(), staging);
    (void)fetcher.download(descriptor(), 1);

    GuideFetcher::sweepDeadInstances(root.path(), ::getpid());
    EXPECT_TRUE(fs::exists(childFolder)) << "a live process's folder";
    // The one file is the staging file of the unpromoted download above.
    EXPECT_EQ(files().size(), 1u) << "our own folder";

    ::close(pipeFDs[1]);
    int status = 0;
    // Reaping is needed before the next sweep: an exited child keeps its pid as a zombie until it
    // is waited for.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    GuideFetcher::sweepDeadInstances(root.path(), ::getpid());
    EXPECT_FALSE(fs::exists(childFolder));
    EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace tolvane
