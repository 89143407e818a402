/*
 * Tests the delivery of a game from grant to removal, with a scripted grant source, HTTP session
 * and launcher around a real store and installer. An install compares the grant with the expected
 * digest and the scope, downloads the archive into a copy in the store, then reports it to the
 * source. A launch needs that copy, the same scope and a report that got through, and a release
 * removes the copy. The last test checks how errors of many types become the failures that callers
 * see.
 */
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/FakeGameLauncher.hpp"
#include "tests/TolvaneMacPlatform/GameStoreCopies.hpp"
#include "tests/TolvaneMacPlatform/GameTestBundles.hpp"
#include "tests/TolvaneMacPlatform/ScriptedInstallerParts.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Kind = GameFailure::Kind;

// Grants and installed-reports as scripted by the test.
class FakeSource final : public GamePackageSource {
public:
    std::optional<GameGrant> currentGrant() override {
        std::lock_guard lock(mutex);
        // Counted before a scripted error is thrown, so failed calls count too. A set grantError
        // wins over the grant.
        ++grantCalls;
        if (grantError) std::rethrow_exception(grantError);
        return grant;
    }
    void reportInstalled() override {
        std::lock_guard lock(mutex);
        // Counts attempts, not successes: with reportFailures at 2, the third call is the first to
        // return and leaves this at 3.
        ++reports;
        if (reportFailures > 0) {
            --reportFailures;
            throw APIError("network");
        }
    }

    std::mutex mutex;
    std::optional<GameGrant> grant;
    std::exception_ptr grantError;
    int grantCalls = 0;
    int reports = 0;
    int reportFailures = 0;
};

class GameDeliveryTest : public ::testing::Test {
protected:
    // Builds everything from one archive: its digest goes into both the expected info and the
    // grant, and the grant's ids equal those of scope_. A test therefore starts from an install
    // that is allowed and changes only what it is about.
    GameDeliveryTest() {
        archive_ = test::gameArchive();
        const std::string sha = Hex::lower(SHA256::digest(archive_));
        expected_.sha256 = sha;
        // The link expires 600,000 ms, ten minutes, after the wall clock now, so it is still valid
        // while a test runs.
        source_->grant = GameGrant{
            MacGamePackage{*URL::parse("https://bucket.s3.amazonaws.com/varirode/versions/macos/" +
                                       sha + ".zip"),
                           VerifiedDownload::wallClockMs() + 600'000, sha,
                           static_cast<std::int64_t>(archive_.size()), test::unpackedSize(),
                           "Tiny Game.app"},
            "participation-1", std::string("context-1")};
        store_ = std::make_shared<GameStore>(sandbox_.path(), std::nullopt);
        store_->sleeper = std::make_shared<FakeSleeper>();
        MacGameInstaller::Parts parts = test::scriptedInstallerParts(store_, session_, launcher_);
        // Free space is reported as unknown, and the installs below still succeed: not knowing
        // does not count as a full disk.
        parts.freeSpace = [] { return std::nullopt; };
        parts.sleeper = std::make_shared<FakeSleeper>();
        installer_ = std::make_shared<MacGameInstaller>(parts);
        delivery_ = std::make_unique<GameDelivery>(installer_, source_);
    }

    // Queues one answer. A test that expects a second download has to call this again.
    void serveArchive() {
        session_->reply(200, archive_, {{"Content-Length", std::to_string(archive_.size())}});
    }

    GameDelivery::Outcome install(const GameScope& scope) {
        return delivery_->install(expected_, scope, nullptr, nullptr, [](double) {});
    }

    // Catches only GameFailureError. Any other exception leaves the helper and fails the test,
    // which shows that an error was not mapped.
    template <typename F>
    std::optional<GameFailure> failureOf(F&& body) {
        try {
            body();
            return std::nullopt;
        } catch (const GameFailureError& error) {
            return error.failure;
        }
    }

    std::size_t copies() const { return test::copiesIn(*store_); }

    // Members are destroyed in reverse order, so the delivery, installer and store go before the
    // sandbox that holds their files. Keep the sandbox first.
    test::Sandbox sandbox_;
    std::string archive_;
    GameDeliveryInfo expected_;
    const GameScope scope_{"participation-1", std::string("context-1")};
    std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
    std::shared_ptr<test::FakeHttpSession> session_ = std::make_shared<test::FakeHttpSession>();
    std::shared_ptr<test::FakeGameLauncher> launcher_ = std::make_shared<test::FakeGameLauncher>();
    std::shared_ptr<GameStore> store_;
    std::shared_ptr<MacGameInstaller> installer_;
    std::unique_ptr<GameDelivery> delivery_;
};

// An empty Outcome means that the report got through as well. The second install for the same
// scope finds the copy and neither downloads nor reports again.
TEST_F(GameDeliveryTest, InstallsOnceReportsOnceAndLaunches) {
    serveArchive();
    EXPECT_EQ(install(scope_), GameDelivery::Outcome{});
    EXPECT_TRUE(delivery_->hasCopy());
    EXPECT_TRUE(delivery_->isActive());
    EXPECT_EQ(install(scope_), GameDelivery::Outcome{});
    EXPECT_EQ(session_->requests().size(), 1u);
    EXPECT_EQ(source_->reports, 1);

    const RunningGame running = delivery_->launch(scope_);
    EXPECT_EQ(delivery_->runningGame(), running);
    // Release ends the delivery's whole state: the copy on disk, the active flag and the
    // launcher's running application.
    delivery_->release();
    EXPECT_FALSE(delivery_->isActive());
    EXPECT_EQ(copies(), 0u);
    EXPECT_TRUE(launcher_->apps.empty());
}

// Two failures are scripted. The install uses up the first and still keeps its copy, the first
// launch uses up the second and opens nothing, and the second launch reports successfully and goes
// on, which makes three attempts.
TEST_F(GameDeliveryTest, AFailedReportIsRetriedBeforeTheLaunch) {
    source_->reportFailures = 2;
    serveArchive();
    EXPECT_EQ(install(scope_), GameDelivery::Outcome{PlatformError::offline()});
    EXPECT_TRUE(delivery_->hasCopy());
    EXPECT_EQ(failureOf([&] { delivery_->launch(scope_); }),
              GameFailure::platform(PlatformError::offline()));
    EXPECT_TRUE(launcher_->openedPaths.empty());
    EXPECT_NO_THROW(delivery_->launch(scope_));
    EXPECT_EQ(source_->reports, 3);
}

// Each change breaks one part of the match between grant and request, and all give the same
// failure. The grant is restored after each, so the changes do not add up.
TEST_F(GameDeliveryTest, RefusesGrantsForAnotherScopeOrDigest) {
    const std::vector<std::pair<const char*, std::function<void()>>> spoil = {
        {"no grant", [&] { source_->grant.reset(); }},
        {"another digest", [&] { source_->grant->package.sha256 = std::string(64, 'b'); }},
        {"another participation", [&] { source_->grant->participationId = "participation-2"; }},
        {"no recording context", [&] { source_->grant->recordingContextId.reset(); }},
    };
    for (const auto& [name, change] : spoil) {
        SCOPED_TRACE(name);
        const auto saved = source_->grant;
        change();
        EXPECT_EQ(failureOf([&] { install(scope_); }), GameFailure::of(Kind::scopeChanged));
        source_->grant = saved;
    }
    // The store's folder was not even created, so the refusals came before anything was written.
    EXPECT_FALSE(fs::exists(store_->rootPath()));
    EXPECT_FALSE(delivery_->isActive());

    // An expired session keeps its own meaning and is not reported as a changed scope.
    source_->grantError = std::make_exception_ptr(APIError("session_expired", 401));
    EXPECT_EQ(failureOf([&] { install(scope_); }),
              GameFailure::platform(PlatformError::sessionEnded()));
}

TEST_F(GameDeliveryTest, ANewContextReplacesTheOldCopyOrFailsWithoutDownloading) {
    serveArchive();
    install(scope_);
    const GameScope next{"participation-1", std::string("context-2")};
    // The grant has to name the new context too, or the install would be refused as a changed
    // scope before replacing anything.
    source_->grant->recordingContextId = "context-2";
    serveArchive();
    install(next);
    EXPECT_EQ(copies(), 1u);
    EXPECT_EQ(session_->requests().size(), 2u);
    // A missing context does not match any copy that has one, so this is no wildcard.
    EXPECT_EQ(failureOf([&] {
                  delivery_->launch(GameScope{"participation-1", std::nullopt});
              }),
              GameFailure::of(Kind::scopeChanged));

    // The copy cannot be removed (its folder was swapped): the install fails before any download.
    for (const auto& entry : fs::directory_iterator(store_->rootPath())) {
        if (!GameStore::isCopyName(entry.path().filename().string())) continue;
        // The real copy moves away and an empty folder takes its name. The name still matches but
        // the folder is a different one, so the removal is refused.
        fs::rename(entry.path(), sandbox_ / "moved");
        fs::create_directory(entry.path());
    }
    source_->grant->recordingContextId = "context-3";
    EXPECT_EQ(failureOf([&] {
                  install(GameScope{"participation-1", std::string("context-3")});
              }),
              GameFailure::of(Kind::cleanupFailed));
    // Still the two downloads from before: the old copy has to be gone before a new one is
    // fetched. The delivery goes on holding the old copy, so the removal is not forgotten.
    EXPECT_EQ(session_->requests().size(), 2u);
    EXPECT_TRUE(delivery_->hasCopy());
}

TEST_F(GameDeliveryTest, ConcurrentReleasesShareOneRemoval) {
    serveArchive();
    install(scope_);
    std::atomic<int> failures = 0;
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            if (failureOf([&] { delivery_->release(); })) ++failures;
        });
    }
    // Clearing the vector joins the threads, so the checks below run after every release has
    // returned.
    callers.clear();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(delivery_->hasCopy());
    EXPECT_EQ(failureOf([&] { delivery_->launch(scope_); }), GameFailure::of(Kind::launchFailed));
}

// The stop is requested before the call, and the archive is ready to be served, so only the stop
// can end the install.
TEST_F(GameDeliveryTest, ACancelledInstallLeavesNothingActive) {
    serveArchive();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(failureOf([&] {
                  delivery_->install(
                      expected_, scope_, nullptr, nullptr, [](double) {}, stop.get_token());
              }),
              GameFailure::of(Kind::cancelled));
    EXPECT_FALSE(delivery_->isActive());
    EXPECT_EQ(copies(), 0u);
}

// Most codes map to one kind whatever the phase. An unsafe path means a bad archive during
// install, but later, when the copy had already been verified, it means the copy has changed.
TEST(GameFailureMapping, FollowsThePhaseOnlyForUnsafePaths) {
    // Taking the error by its own type matters: make_exception_ptr stores the static type, so a
    // base class parameter would slice it.
    const auto map = [](auto error, GameFailurePhase phase) {
        return gameFailure(std::make_exception_ptr(error), phase);
    };
    const auto game = [](GameErrorCode code) { return GameError(code, "reason"); };
    const std::vector<std::pair<GameErrorCode, Kind>> rows = {
        {GameErrorCode::invalidPackage, Kind::archiveInvalid},
        {GameErrorCode::archiveInvalid, Kind::archiveInvalid},
        {GameErrorCode::downloadFailed, Kind::downloadFailed},
        {GameErrorCode::checksumFailed, Kind::checksumFailed},
        {GameErrorCode::diskSpace, Kind::diskSpace},
        {GameErrorCode::cleanupFailed, Kind::cleanupFailed},
        {GameErrorCode::launchFailed, Kind::launchFailed},
        {GameErrorCode::linkExpired, Kind::linkExpired},
        {GameErrorCode::launchBlocked, Kind::launchBlocked},
        {GameErrorCode::archUnsupported, Kind::archUnsupported},
        {GameErrorCode::alreadyRunning, Kind::alreadyRunning},
    };
    for (const auto& [code, kind] : rows) {
        for (const GameFailurePhase phase : {GameFailurePhase::install, GameFailurePhase::launch}) {
            EXPECT_EQ(map(game(code), phase), GameFailure::of(kind)) << rawValue(code);
        }
    }
    EXPECT_EQ(map(game(GameErrorCode::unsafePath), GameFailurePhase::install),
              GameFailure::of(Kind::archiveInvalid));
    EXPECT_EQ(map(game(GameErrorCode::unsafePath), GameFailurePhase::launch),
              GameFailure::of(Kind::changedAfterVerification));
    EXPECT_EQ(map(game(GameErrorCode::unsafePath), GameFailurePhase::release),
              GameFailure::of(Kind::changedAfterVerification));
    // A failure that is already mapped passes through unchanged, so mapping twice does no harm.
    EXPECT_EQ(map(GameFailureError(GameFailure::of(Kind::scopeChanged)), GameFailurePhase::launch),
              GameFailure::of(Kind::scopeChanged));
    EXPECT_EQ(map(CancellationError{}, GameFailurePhase::install),
              GameFailure::of(Kind::cancelled));
    EXPECT_EQ(map(PlatformError::unavailable(), GameFailurePhase::install),
              GameFailure::platform(PlatformError::unavailable()));
    EXPECT_EQ(map(URLError(URLError::cannotConnectToHost), GameFailurePhase::install).kind,
              Kind::platform);
    // An unknown exception during install falls back to a failed download.
    EXPECT_EQ(map(std::runtime_error("plain"), GameFailurePhase::install),
              GameFailure::of(Kind::downloadFailed));
}

}  // namespace
}  // namespace tolvane
