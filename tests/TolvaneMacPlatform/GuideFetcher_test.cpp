#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"
#include "tests/TolvaneMacPlatform/GameErrorCapture.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t nowMs = 1'800'000'000'000;
const std::string video = "guide video bytes";

OnboardingGuide guideAt(const std::string& url, std::int64_t expiresAt = nowMs + 60'000) {
    return OnboardingGuide{*URL::parse(url), expiresAt, SHA256().finalizeHex(), 0, 3, "en"};
}

OnboardingGuide goodGuide(const std::string& name = "guide.mp4",
                          std::int64_t expiresAt = nowMs + 60'000) {
    OnboardingGuide guide = guideAt("https://guides.s3.amazonaws.com/" + name, expiresAt);
    SHA256 hash;
    hash.update(video);
    guide.sha256 = hash.finalizeHex();
    guide.bytes = static_cast<std::int64_t>(video.size());
    return guide;
}

void replyVideo(test::FakeHttpSession& session, const std::string& body = video) {
    session.reply(200, body, {{"Content-Length", std::to_string(video.size())}});
}

struct Harness {
    test::Sandbox sandbox;
    std::shared_ptr<test::FakeHttpSession> session = std::make_shared<test::FakeHttpSession>();
    GuideFetcher fetcher{DownloadUrlPolicy::production(),
                         GuideFetcher::instanceDirectory(4242, sandbox.path()),
                         [] { return nowMs; }, session};

    std::set<std::string> files() const {
        std::set<std::string> found;
        if (!fs::exists(fetcher.directory)) return found;
        for (const auto& entry : fs::directory_iterator(fetcher.directory))
            found.insert(entry.path().filename());
        return found;
    }
};

TEST(GuideFetcher, RefusesDescriptorsOutOfRuleBeforeTouchingTheDisk) {
    OnboardingGuide empty = goodGuide();
    empty.bytes = 0;
    OnboardingGuide upper = goodGuide();
    upper.sha256 = std::string(64, 'F');
    struct Row {
        const char* name;
        OnboardingGuide guide;
        std::int64_t attempt;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"foreign host", guideAt("https://videos.example.com/guide.mp4"), 1,
         "the video address is not allowed"},
        {"loopback in a release build", guideAt("http://127.0.0.1:8080/guide.mp4"), 1,
         "the video address is not allowed"},
        {"attempt 0", goodGuide(), 0, "the video metadata is not valid"},
        {"no bytes", empty, 1, "the video metadata is not valid"},
        {"upper-case sha", upper, 1, "the video metadata is not valid"},
    };
    for (const auto& row : rows) {
        Harness h;
        const GameError error = thrown([&] { (void)h.fetcher.download(row.guide, row.attempt); });
        EXPECT_EQ(error, GameError(GameErrorCode::invalidPackage, row.reason)) << row.name;
        EXPECT_FALSE(fs::exists(h.fetcher.directory)) << row.name;
        EXPECT_TRUE(h.session->requests().empty()) << row.name;
    }
}

TEST(GuideFetcher, DownloadsIntoAPrivateFolderAndKeepsTheStagingFileUntilPromoted) {
    Harness h;
    replyVideo(*h.session);
    std::int64_t lastReceived = -1;
    const std::string staging = h.fetcher.download(
        goodGuide(), 3, [&](std::int64_t received, std::int64_t) { lastReceived = received; });
    EXPECT_EQ(staging, "onboarding-guide-" + goodGuide().sha256 + ".3.part");
    EXPECT_EQ(lastReceived, static_cast<std::int64_t>(video.size()));
    EXPECT_EQ(fs::status(h.fetcher.directory).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(h.files(), std::set<std::string>{staging});

    // The same attempt again while its file exists cannot create it.
    EXPECT_EQ(thrown([&] { (void)h.fetcher.download(goodGuide(), 3); }),
              GameError(GameErrorCode::downloadFailed, "the video file could not be created", -1));
    EXPECT_EQ(h.files(), std::set<std::string>{staging});

    const fs::path final = h.fetcher.promote(goodGuide(), staging);
    EXPECT_EQ(final, h.fetcher.fileURL(goodGuide()));
    EXPECT_EQ(test::Sandbox::read(final), video);

    // A second download of the same video replaces the final file on promotion.
    replyVideo(*h.session);
    const std::string again = h.fetcher.download(goodGuide(), 4);
    h.fetcher.promote(goodGuide(), again);
    EXPECT_EQ(h.files(), std::set<std::string>{final.filename()});

    replyVideo(*h.session);
    h.fetcher.discard(h.fetcher.download(goodGuide(), 5));
    EXPECT_EQ(h.files(), std::set<std::string>{final.filename()});
}

TEST(GuideFetcher, FailedTransferLeavesNoStagingFile) {
    std::string wrong = video;
    wrong[0] ^= 1;
    Harness h;
    replyVideo(*h.session, wrong);
    EXPECT_EQ(thrown([&] { (void)h.fetcher.download(goodGuide(), 1); }).code,
              GameErrorCode::checksumFailed);
    h.session->reply(200, video.substr(2), {{"Content-Length", std::to_string(video.size())}});
    EXPECT_EQ(thrown([&] { (void)h.fetcher.download(goodGuide(), 2); }).code,
              GameErrorCode::downloadFailed);
    EXPECT_TRUE(h.files().empty());
}

TEST(GuideFetcher, RefreshesOnceForAnExpiredOrRefusedAddress) {
    struct Row {
        const char* name;
        int firstStatus;  // 0: the first descriptor has already expired
        int secondStatus;
        bool refreshGives;
        bool refreshCalled;
        std::optional<int> thrownStatus;  // none: fetched, or nothing when the refresh gave none
    };
    const std::vector<Row> rows = {
        {"404 then fresh", 404, 200, true, true, std::nullopt},
        {"410 then none", 410, 200, false, true, std::nullopt},
        {"expired then fresh", 0, 200, true, true, std::nullopt},
        {"403 twice", 403, 403, true, true, 403},
        {"500", 500, 200, true, false, 500},
    };
    for (const auto& row : rows) {
        Harness h;
        const OnboardingGuide first =
            goodGuide("old.mp4", row.firstStatus == 0 ? nowMs : nowMs + 60'000);
        const OnboardingGuide fresh = goodGuide("fresh.mp4");
        if (row.firstStatus != 0) h.session->reply(row.firstStatus, "");
        if (row.secondStatus == 200) {
            replyVideo(*h.session);
        } else {
            h.session->reply(row.secondStatus, "");
        }
        int refreshes = 0;
        const auto refresh = [&]() -> std::optional<OnboardingGuide> {
            ++refreshes;
            return row.refreshGives ? std::optional(fresh) : std::nullopt;
        };
        std::optional<GuideFetcher::Fetched> fetched;
        const auto error = failureOf([&] { fetched = h.fetcher.fetch(first, 1, refresh); });
        EXPECT_EQ(refreshes, row.refreshCalled ? 1 : 0) << row.name;
        if (row.thrownStatus) {
            ASSERT_TRUE(error) << row.name;
            EXPECT_EQ(error->httpStatus, *row.thrownStatus) << row.name;
            EXPECT_TRUE(h.files().empty()) << row.name;
            continue;
        }
        ASSERT_FALSE(error) << row.name << ": " << error->description();
        if (!row.refreshGives) {
            EXPECT_EQ(fetched, std::nullopt) << row.name;
            continue;
        }
        ASSERT_TRUE(fetched) << row.name;
        EXPECT_EQ(fetched->guide, fresh) << row.name;
        EXPECT_EQ(h.files(), std::set<std::string>{fetched->staging}) << row.name;
        const auto requests = h.session->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().url, fresh.downloadURL.absoluteString()) << row.name;
        // An expired address is never asked for.
        EXPECT_EQ(requests.size(), row.firstStatus == 0 ? 1u : 2u) << row.name;
    }
}

TEST(GuideFetcher, NeedsFreshAddressOnlyForExpiryAndRefusals) {
    const auto of = [](auto error) {
        return GuideFetcher::needsFreshAddress(std::make_exception_ptr(error));
    };
    EXPECT_TRUE(of(GameError(GameErrorCode::linkExpired, "expired")));
    EXPECT_TRUE(of(GameError(GameErrorCode::downloadFailed, "refused", 404)));
    EXPECT_FALSE(of(GameError(GameErrorCode::downloadFailed, "refused", 500)));
    EXPECT_FALSE(of(GameError(GameErrorCode::checksumFailed, "stall")));
    EXPECT_FALSE(of(std::runtime_error("other")));
}

TEST(GuideFetcher, SweepRemovesOnlyTheFoldersOfDeadProcesses) {
    test::Sandbox root;
    // Far above any kernel's pid_max, so never a running process.
    const pid_t dead = 2'000'000'000;
    const pid_t own = 4242;
    const pid_t alive = 1;  // init always runs
    const std::string sha(64, 'c');
    const auto guideFile = "onboarding-guide-" + sha + ".mp4";
    for (const pid_t pid : {dead, own, alive}) {
        root.write(GuideFetcher::instanceDirectory(pid, "").string() + "/" + guideFile, "v");
    }
    root.write("tolvane-guide-1999999999/notes.txt", "not ours");  // dead, but holds a foreign file
    for (const char* odd :
         {"tolvane-guide-", "tolvane-guide-abc", "tolvane-guide-0", "tolvane-guide--5"}) {
        root.write(std::string(odd) + "/" + guideFile, "v");
    }
    GuideFetcher::sweepDeadInstances(root.path(), own);

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(root.path()))
        left.insert(entry.path().filename());
    const std::set<std::string> expected = {
        "tolvane-guide-4242", "tolvane-guide-1", "tolvane-guide-1999999999", "tolvane-guide-",
        "tolvane-guide-abc",  "tolvane-guide-0", "tolvane-guide--5"};
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(root / ("tolvane-guide-4242/" + guideFile)));
    EXPECT_TRUE(fs::exists(root / "tolvane-guide-1999999999/notes.txt"));
    EXPECT_FALSE(fs::exists(root / ("tolvane-guide-1999999999/" + guideFile)));
}

TEST(GuideFetcher, RemoveAllTakesTheFolderOnlyWhenNothingForeignIsLeft) {
    Harness h;
    replyVideo(*h.session);
    (void)h.fetcher.download(goodGuide(), 1);
    h.fetcher.removeAll();
    EXPECT_FALSE(fs::exists(h.fetcher.directory));

    h.sandbox.write(h.fetcher.directory.filename().string() + "/foreign.txt", "x");
    h.fetcher.removeAll();
    EXPECT_EQ(h.files(), std::set<std::string>{"foreign.txt"});
}

TEST(GuideFetcher, AFolderThatIsALinkIsNotSafe) {
    Harness h;
    fs::create_directory(h.sandbox / "elsewhere");
    fs::create_symlink(h.sandbox / "elsewhere", h.fetcher.directory);
    EXPECT_EQ(thrown([&] { (void)h.fetcher.download(goodGuide(), 1); }),
              GameError(GameErrorCode::downloadFailed, "the video folder is not safe", -1));
    EXPECT_TRUE(fs::is_empty(h.sandbox / "elsewhere"));
}

}  // namespace
}  // namespace tolvane
