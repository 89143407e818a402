/*
 * Drives the game installer from a published package description to a running and finally released
 * copy, with a scripted HTTP session, a fake launcher and fake sleepers in place of the network,
 * real processes and real waiting. The fixture builds a small game, its archive and a matching
 * package, and gives each test its own sandbox and store. A test queues the HTTP replies it needs
 * first, since the installer takes them while preparing, and then calls the installer to prepare,
 * launch or release. Refusals are compared with an expected GameError, and the store's root is
 * then searched for leftover folders. Tests that launch also check the copy's phase or the
 * launcher's record of what was opened, terminated or forced.
 */
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/FakeGameLauncher.hpp"
#include "tests/TolvaneMacPlatform/GameErrorCapture.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/TolvaneMacPlatform/GameTestBundles.hpp"
#include "tests/TolvaneMacPlatform/ScriptedInstallerParts.hpp"
#include "tests/support/DeepPropertyList.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/ForkedAnswer.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Held in 64 bits because the disk space test multiplies it: 3 * GiB would overflow a 32-bit int,
// although 2^30 itself fits.
constexpr std::int64_t GiB = 1'073'741'824;

// Describes exactly the archive it is given: hash and size come from its bytes and the unpacked
// size from the game. A test that changes the game must therefore build the archive again and then
// call this again, or the install fails on size or checksum before it reaches what the test is
// about. The link stays valid for ten minutes (600,000 ms) from the call.
MacGamePackage packageFor(const std::string& archive, const test::TestGame& game) {
    const std::string sha = Hex::lower(SHA256::digest(archive));
    return MacGamePackage{
        *URL::parse("https://bucket.s3.amazonaws.com/varirode/versions/macos/" + sha + ".zip"),
        VerifiedDownload::wallClockMs() + 600'000,
        sha,
        static_cast<std::int64_t>(archive.size()),
        test::unpackedSize(game),
        game.app};
}

// Member order matters here. The archive is built from game_ and the package from both, so they
// must be declared in that order; the session, launcher and sleeper have default initialisers and
// so exist before the constructor body uses them. The sandbox is declared first and so destroyed
// last, after the installer and the store that work inside it.
class MacGameInstallerTest : public ::testing::Test {
protected:
    MacGameInstallerTest()
        : archive_(test::gameArchive(game_)), package_(packageFor(archive_, game_)) {
        store_ =
            std::make_shared<GameStore>(sandbox_.path(), std::string("com.tolvane.varirode.macos"));
        // The store gets a sleeper of its own, so waits made through it do not count in slept(),
        // which reads only the installer's.
        store_->sleeper = std::make_shared<FakeSleeper>();
        MacGameInstaller::Parts parts = test::scriptedInstallerParts(store_, session_, launcher_);
        // Reads the member at each call, so a test can change the free space after the installer
        // has been built.
        parts.freeSpace = [this] { return freeSpace_; };
        parts.sleeper = sleeper_;
        installer_ = std::make_unique<MacGameInstaller>(parts);
    }

    // Queues whole-archive replies with the true length. It sends whatever archive_ holds at that
    // moment, so a test that swaps the archive must do so before calling this.
    void serveArchive(int times = 1) {
        for (int i = 0; i < times; ++i) {
            session_->reply(200, archive_, {{"Content-Length", std::to_string(archive_.size())}});
        }
    }

    std::shared_ptr<PreparedGame> prepared() {
        serveArchive();
        return installer_->prepare(package_, nullptr);
    }

    // Lists the copies and what belongs to them in the store's root. Only the first 32 characters
    // must form a copy name, so a folder whose name goes on after them, such as a staging folder,
    // is found too, while the store's other entries are left out. A root that was never created
    // counts as empty. The order is whatever the directory gives, so compare the result only with
    // lists of at most one name.
    std::vector<std::string> rootEntries() const {
        std::vector<std::string> names;
        if (!fs::exists(store_->rootPath())) return names;
        for (const auto& entry : fs::directory_iterator(store_->rootPath())) {
            const std::string name = entry.path().filename();
            if (GameStore::isCopyName(name.substr(0, 32))) names.push_back(name);
        }
        return names;
    }
    fs::path copyFolder(const PreparedGame& game) const { return store_->rootPath() / game.id; }
    // A copy is laid out as root, copy id, "game", application bundle, and the executable sits in
    // the bundle's Contents/MacOS folder.
    fs::path executablePath(const PreparedGame& game) const {
        return copyFolder(game) / "game" / game.appName / "Contents" / "MacOS" / game_.executable;
    }

    test::Sandbox sandbox_;
    test::TestGame game_;
    std::string archive_;
    MacGamePackage package_;
    std::shared_ptr<test::FakeHttpSession> session_ = std::make_shared<test::FakeHttpSession>();
    std::shared_ptr<test::FakeGameLauncher> launcher_ = std::make_shared<test::FakeGameLauncher>();
    std::shared_ptr<GameStore> store_;
    // Empty means that the free space is unknown, which the installer does not treat as a
    // shortage.
    std::optional<std::int64_t> freeSpace_;
    std::shared_ptr<FakeSleeper> sleeper_ = std::make_shared<FakeSleeper>();
    // Seconds the installer has waited through its sleeper.
    double slept() const {
        double seconds = 0;
        // Converted to double before the division, so 1,500 ms adds 1.5 seconds and not 1.
        for (const auto wait : sleeper_->sleeps())
            seconds += static_cast<double>(wait.count()) / 1000;
        return seconds;
    }
    std::unique_ptr<MacGameInstaller> installer_;
};

TEST_F(MacGameInstallerTest, PreparesAPublishedVerifiedCopy) {
    const auto game = prepared();
    // An assertion that ends the test, because the lines below dereference the pointer.
    ASSERT_TRUE(game);
    EXPECT_TRUE(GameStore::isCopyName(game->id));
    EXPECT_EQ(game->bundleId, "com.example.tinygame");
    EXPECT_EQ(game->packageSha256, package_.sha256);
    EXPECT_EQ(game->identity.executableRelativePath, "Contents/MacOS/Tiny Game");
    // The guarded files are the two that decide what gets launched; changing the executable after
    // this point makes launch refuse the copy. The comparison also fixes their order.
    std::vector<std::string> guarded;
    for (const GuardedFile& file : game->guarded) guarded.push_back(file.relativePath);
    EXPECT_EQ(guarded,
              (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/Tiny Game"}));
    EXPECT_EQ(game->phase(), PreparedGame::Phase::idle);

    std::vector<std::string> inside;
    for (const auto& entry : fs::directory_iterator(copyFolder(*game)))
        inside.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{".lease", ".owner", "game"}));
    // Exactly one entry also proves that no staging folder outlived the publishing.
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{game->id}));
}

// The recorder died in the install step on the first (libplist's stack
// overflowed), built nodes until memory ran out on the second, and took 4 GB
// (2 GB for the 10 KB string, copied at each of its 200,000 references) and
// then installed the game on the third, from a 361 KB archive; each fits a
// game's 4 MiB Info.plist cap. Each install runs in a forked copy, killed
// past 1 GiB, and must stay under 100 MB.
TEST_F(MacGameInstallerTest, AnInfoPlistTheParserCannotTakeIsRefusedAndLeavesNothing) {
    using test::SharedLeaf;
    // Every list still carries the right identifier and executable name, so a refusal cannot come
    // from a missing key.
    const std::map<std::string, std::string> strings{{"CFBundleIdentifier", game_.identifier},
                                                     {"CFBundleExecutable", game_.executable}};
    // The shared rows are small as files but huge once each reference is copied: 10,000 bytes
    // 200,000 times is 2 GB, 100,000 bytes 200,000 times is 20 GB, and the data row is 10 GB. The
    // UTF-16 row passes 100,000 because the size is in bytes, two for each of its 50,000 units.
    const std::vector<std::pair<std::string, std::string>> plists{
        {"260,000 nested arrays behind a document type's subset",
         test::deepXMLPropertyListBehindASubset(260'000, strings)},
        {"arrays that share one another, 2^41 nodes", test::sharedBinaryPropertyList(40, strings)},
        {"a 10 KB string 200,000 times",
         test::sharedLeafBinaryPropertyList(SharedLeaf::ascii, 10'000, 200'000, strings)},
        {"a 100 KB string 200,000 times",
         test::sharedLeafBinaryPropertyList(SharedLeaf::ascii, 100'000, 200'000, strings)},
        {"a 100 KB data object 100,000 times",
         test::sharedLeafBinaryPropertyList(SharedLeaf::data, 100'000, 100'000, strings)},
        {"a UTF-16 string of 50,000 units 200,000 times",
         test::sharedLeafBinaryPropertyList(SharedLeaf::utf16, 100'000, 200'000, strings)},
    };
    const GameError refusal(GameErrorCode::archiveInvalid,
                            "the application's Info.plist cannot be read");
    for (const auto& [what, plist] : plists) {
        SCOPED_TRACE(what);
        test::TestGame game = game_;
        game.plist = plist;
        archive_ = test::gameArchive(game);
        ASSERT_LT(archive_.size(), 4'194'304u);
        // Described anew for this archive, so that the download passes its size and checksum tests
        // and the refusal comes from the Info.plist.
        const MacGamePackage package = packageFor(archive_, game);
        // Served in the copy, which takes the reply from its own copy of the session.
        const auto measured = test::forkedAnswerWithin(
            [&] {
                serveArchive();
                // The result has to leave the forked process as text, so the failure is printed
                // there and compared below with the expected error printed in the same way.
                return ::testing::PrintToString(
                    failureOf([&] { installer_->prepare(package, nullptr); }));
            },
            std::size_t{1} << 30);
        EXPECT_FALSE(measured.overBound) << "the install's copy passed 1 GiB";
        EXPECT_EQ(measured.answer, ::testing::PrintToString(std::optional<GameError>(refusal)));
        EXPECT_LT(measured.grownBytes, 100'000'000u);
        // The two processes share the disk but not their memory, so the parent can look here for
        // what the forked install left behind.
        EXPECT_EQ(rootEntries(), std::vector<std::string>{}) << "no copy and no staging folder";
    }
}

// Well-formed forms that libplist reads as XML does install, each read as XML
// reads it: the commented identifier after the real one is not taken.
TEST_F(MacGameInstallerTest, AnInfoPlistInAnyFormThatReadsOneWayInstalls) {
    const std::string entries = "<key>CFBundleIdentifier</key><string>" + game_.identifier +
                                "</string><key>CFBundleExecutable</key><string>" +
                                game_.executable + "</string>";
    const std::vector<std::pair<std::string, std::string>> plists{
        {"single-quoted attributes",
         "<?xml version='1.0' encoding='UTF-8'?>\n<plist version='1.0'><dict>" + entries +
             "</dict></plist>\n"},
        {"single-quoted identifiers",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
         "'-//Apple//DTD PLIST 1.0//EN' 'http://www.apple.com/DTDs/PropertyList-1.0.dtd'>\n"
         "<plist version=\"1.0\"><dict>" +
             entries + "</dict></plist>\n"},
        {"a comment holding markup",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
             "<!-- <key>CFBundleIdentifier</key><string>com.example.old</string> -->"
             "</dict></plist>\n"},
    };
    for (const auto& [what, plist] : plists) {
        SCOPED_TRACE(what);
        test::TestGame game = game_;
        game.plist = plist;
        archive_ = test::gameArchive(game);
        serveArchive();
        // Declared outside the lambda so that the copy is still there to inspect once failureOf
        // has returned; it stays null if the install failed.
        std::shared_ptr<PreparedGame> installed;
        EXPECT_EQ(failureOf([&] {
                      installed = installer_->prepare(packageFor(archive_, game), nullptr);
                  }),
                  std::nullopt);
        if (installed) {
            EXPECT_EQ(installed->bundleId, game_.identifier);
        }
    }
}

TEST_F(MacGameInstallerTest, RefusesBadPackagesBeforeTheStoreIsTouched) {
    // Each row breaks one field of a valid package: a hash in capitals, a hash of 63 digits, an
    // empty archive, one byte more than 8 GiB to download, one byte more than 32 GiB unpacked, an
    // application path that climbs out of its folder, and a link to another host.
    const std::vector<std::function<void(MacGamePackage&)>> spoil = {
        [](MacGamePackage& p) { p.sha256 = std::string(64, 'A'); },
        [](MacGamePackage& p) { p.sha256.pop_back(); },
        [](MacGamePackage& p) { p.bytes = 0; },
        [](MacGamePackage& p) { p.bytes = 8'589'934'593; },
        [](MacGamePackage& p) { p.unpackedBytes = 34'359'738'369; },
        [](MacGamePackage& p) { p.executable = "../Game.app"; },
        [](MacGamePackage& p) { p.downloadURL = *URL::parse("https://example.com/game.zip"); },
    };
    for (std::size_t i = 0; i < spoil.size(); ++i) {
        // A fresh copy for each row, so that one row's damage cannot cause the next row's refusal.
        MacGamePackage package = package_;
        spoil[i](package);
        EXPECT_EQ(
            failureOf([&] { installer_->prepare(package, nullptr); }),
            GameError(GameErrorCode::invalidPackage, "the game package description is not valid"))
            << "row " << i;
    }
    // With no folder on disk and no request sent, the description must have been judged before any
    // work began.
    EXPECT_FALSE(fs::exists(sandbox_ / "Tolvane"));
    EXPECT_TRUE(session_->requests().empty());
}

TEST_F(MacGameInstallerTest, NeedsTheArchiveTheFilesAndAQuarterGibibyteFree) {
    MacGamePackage big = package_;
    big.bytes = GiB;
    big.unpackedBytes = 3 * GiB;
    const GameError noSpace(GameErrorCode::diskSpace, "there is not enough free disk space");
    // The archive (1 GiB), the unpacked files (3 GiB) and a reserve of 268,435,456 bytes make
    // 4,563,402,752 bytes. This is one byte less, so the installer must refuse before it sends a
    // request.
    freeSpace_ = 4 * GiB + 268'435'456 - 1;
    EXPECT_EQ(failureOf([&] { installer_->prepare(big, nullptr); }), noSpace);
    EXPECT_TRUE(session_->requests().empty());

    // Enough space (or none known): the preparation goes on to the download, which here finds
    // the archive smaller than declared.
    const GameError wrongSize(GameErrorCode::checksumFailed,
                              "the download size is not the published one");
    // The exact sum is enough, which makes the limit inclusive, and an unknown amount does not
    // stop the install either.
    for (const std::optional<std::int64_t> free :
         {std::optional<std::int64_t>(4 * GiB + 268'435'456), std::optional<std::int64_t>()}) {
        freeSpace_ = free;
        serveArchive();
        EXPECT_EQ(failureOf([&] { installer_->prepare(big, nullptr); }), wrongSize);
    }
    EXPECT_TRUE(rootEntries().empty());  // every failed staging folder was removed
}

TEST_F(MacGameInstallerTest, RetriesTransientFailuresThreeTimesWithFreshLinks) {
    // One reply for the first attempt and one for each of three retries. Only the first asks for a
    // long pause.
    for (int i = 0; i < 4; ++i) session_->reply(503, "", {{"Retry-After", i == 0 ? "30" : "2"}});
    std::vector<GameRetryNotice> notices;
    std::vector<double> delays;
    int refreshes = 0;
    const auto failure = failureOf([&] {
        installer_->prepareWithRetries(
            package_,
            [&] {
                ++refreshes;
                return std::optional<MacGamePackage>(package_);
            },
            nullptr, [&](const GameRetryNotice& notice) { notices.push_back(notice); },
            [&](double wait) { delays.push_back(wait); });
    });
    // The final error keeps the last reply's own Retry-After of 2, not the 10 seconds used for
    // waiting.
    EXPECT_EQ(failure,
              GameError(GameErrorCode::downloadFailed, "the storage refused the download", 503, 2));
    // The server's 30 seconds are honoured, but its 2 seconds are raised to a minimum of 10. The
    // last field is false here and true when the link had expired.
    EXPECT_EQ(notices, (std::vector<GameRetryNotice>{
                           {1, 3, 30, false}, {2, 3, 10, false}, {3, 3, 10, false}}));
    EXPECT_EQ(delays, (std::vector<double>{30, 10, 10}));
    // The package is fetched anew before each retry but not before the first attempt, hence three
    // refreshes for four requests.
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(session_->requests().size(), 4u);
    EXPECT_TRUE(rootEntries().empty());
}

TEST_F(MacGameInstallerTest, AnExpiredLinkIsRefreshedAndAGoneOfferEndsQuietly) {
    MacGamePackage expired = package_;
    expired.downloadExpiresAtUnixMs = VerifiedDownload::wallClockMs() - 1;
    std::vector<GameRetryNotice> notices;
    // The refresh returns no package, meaning the offer has gone. The result is then a null
    // pointer and not an exception, so callers must test it.
    const auto none = installer_->prepareWithRetries(
        expired, [] { return std::optional<MacGamePackage>(); }, nullptr,
        [&](const GameRetryNotice& notice) { notices.push_back(notice); }, [](double) {});
    EXPECT_EQ(none, nullptr);
    // The expired link counts as the first failed attempt and, with no Retry-After to follow,
    // waits the minimum of 10 seconds.
    EXPECT_EQ(notices, (std::vector<GameRetryNotice>{{1, 3, 10, true}}));

    // With a fresh link the second attempt installs.
    serveArchive();
    // Only one reply was queued: the expired attempt must end without using it, leaving it for the
    // refreshed package.
    const auto game = installer_->prepareWithRetries(
        expired, [&] { return std::optional<MacGamePackage>(package_); }, nullptr, nullptr,
        [](double) {});
    EXPECT_NE(game, nullptr);
}

TEST_F(MacGameInstallerTest, FinalFailuresAndCancellationAreNotRetried) {
    // The length matches the real archive, so the size test passes and only the checksum can fail.
    // Trying again would not help, so no retry follows.
    session_->reply(200, std::string(archive_.size(), 'x'),
                    {{"Content-Length", std::to_string(archive_.size())}});
    int notices = 0;
    const auto noticed = [&](const GameRetryNotice&) { ++notices; };
    EXPECT_EQ(failureOf([&] {
                  installer_->prepareWithRetries(
                      package_, [&] { return std::optional<MacGamePackage>(package_); }, nullptr,
                      noticed, [](double) {});
              }),
              GameError(GameErrorCode::checksumFailed,
                        "the download does not match its published checksum"));

    // Cancelled when the last byte arrived: no unpacking, no notice, no folder left.
    serveArchive();
    std::stop_source stop;
    EXPECT_THROW(
        installer_->prepareWithRetries(
            package_, [&] { return std::optional<MacGamePackage>(package_); },
            [&](const GameDownloadProgress& p) {
                // Stops at a progress report that has every byte of a known total and a measured
                // speed, so the cancellation lands after the transfer and before unpacking.
                if (p.receivedBytes == p.totalBytes && p.totalBytes > 0 && p.bytesPerSecond > 0)
                    stop.request_stop();
            },
            noticed, [](double) {}, stop.get_token()),
        CancellationError);
    // The counter is shared by the checksum failure and the cancellation, so zero covers both.
    EXPECT_EQ(notices, 0);
    EXPECT_TRUE(rootEntries().empty());
}

TEST_F(MacGameInstallerTest, LaunchesReleasesAndQuitsTheVerifiedCopy) {
    const auto game = prepared();
    EXPECT_EQ(installer_->runningInstance(*game), std::nullopt);
    const RunningGame running = installer_->launch(*game);
    EXPECT_EQ(running.bundleId, "com.example.tinygame");
    ASSERT_TRUE(running.identity);
    // The copy folder is resolved first because the installer reports a path free of symbolic
    // links, while the sandbox may itself be reached through one.
    EXPECT_EQ(running.identity->bundlePath,
              (fs::canonical(copyFolder(*game)) / "game" / game->appName).string());
    EXPECT_EQ(game->phase(), PreparedGame::Phase::running);
    EXPECT_EQ(installer_->runningInstance(*game), running);
    EXPECT_EQ(failureOf([&] { installer_->launch(*game); }),
              GameError(GameErrorCode::alreadyRunning, "a copy of the game is already running"));

    // Quit outside: the next launch first notices it has gone.
    launcher_->clear();
    // Clearing the fake launcher removes the process without a quit request, and the installer
    // must see that rather than trust its own record of the launch.
    EXPECT_EQ(installer_->runningInstance(*game), std::nullopt);
    const RunningGame again = installer_->launch(*game);
    EXPECT_NE(again.pid, running.pid);

    installer_->release(*game);
    // Only the second process is asked to quit; the first had already gone, so its number must not
    // appear.
    EXPECT_EQ(launcher_->terminated, (std::vector<std::int32_t>{again.pid}));
    EXPECT_EQ(game->phase(), PreparedGame::Phase::released);
    EXPECT_FALSE(fs::exists(copyFolder(*game)));
    installer_->release(*game);  // nothing more to do
    EXPECT_EQ(failureOf([&] { installer_->launch(*game); }),
              GameError(GameErrorCode::launchFailed, "the game copy was already released"));
}

TEST_F(MacGameInstallerTest, NothingOpensUnlessEveryCheckPasses) {
    const std::string unsafe = "a path inside the game folder is not what it must be";
    struct Row {
        const char* name;
        std::function<void(const PreparedGame&)> spoil;
        GameError expected;
    };
    // Each row changes something after the copy was verified and names the refusal that launch
    // must give. This shows that launch checks again and does not rely on the checks made while
    // preparing.
    const std::vector<Row> rows = {
        {"another instance runs",
         [&](const PreparedGame&) {
             RunningGameInfo other;
             other.pid = 77;
             other.bundleId = "com.example.tinygame";
             launcher_->add(other);
         },
         GameError(GameErrorCode::alreadyRunning, "a copy of the game is already running")},
        {"a launch file changed in place",
         [&](const PreparedGame& game) {
             // Only the last byte changes, so the file keeps its length and the change has to be
             // found in some other way than by size.
             std::string program = game_.program;
             program.back() = '\x90';
             sandbox_.write(fs::relative(executablePath(game), sandbox_.path()), program);
         },
         GameError(GameErrorCode::unsafePath, "a file changed after it was checked")},
        {"the Info.plist changed",
         [&](const PreparedGame& game) {
             // Info.plist is a guarded file as well, yet the expected refusal is the one about the
             // application, not the one about a changed file.
             sandbox_.write(
                 fs::relative(executablePath(game).parent_path().parent_path() / "Info.plist",
                              sandbox_.path()),
                 test::infoPlist("com.example.other", game_.executable));
         },
         GameError(GameErrorCode::unsafePath, "the application changed after it was checked")},
        {"the game folder is a link",
         [&](const PreparedGame& game) {
             // The link leads to the very same files, so it must be refused for being a link,
             // whatever it contains.
             fs::rename(copyFolder(game) / "game", sandbox_ / "moved");
             fs::create_directory_symlink(sandbox_ / "moved", copyFolder(game) / "game");
         },
         GameError(GameErrorCode::unsafePath, unsafe)},
        {"the copy folder was replaced",
         [&](const PreparedGame& game) {
             // The new folder has the right name and place but is not the one that was prepared,
             // so matching the path alone is not enough.
             fs::rename(copyFolder(game), sandbox_ / "moved");
             fs::create_directory(copyFolder(game));
         },
         GameError(GameErrorCode::unsafePath, "the game folder was replaced")},
    };
    for (const Row& row : rows) {
        // Both leftovers would spoil later rows: the instance added by the first row would make
        // every launch fail as already running, and an existing "moved" folder would get in the
        // way of the next rename.
        launcher_->clear();
        fs::remove_all(sandbox_ / "moved");
        const auto game = prepared();
        row.spoil(*game);
        EXPECT_EQ(failureOf([&] { installer_->launch(*game); }), row.expected) << row.name;
        // A refused launch puts the copy back to idle, so it is neither stuck in the launch nor
        // counted as released.
        EXPECT_EQ(game->phase(), PreparedGame::Phase::idle) << row.name;
    }
    EXPECT_TRUE(launcher_->openedPaths.empty());
}

TEST_F(MacGameInstallerTest, WhatOpenedMustBeThisCopyAndStayUnchanged) {
    // The system opened another copy of the game: refused, and that process is stopped.
    auto game = prepared();
    // A second bundle of the same game outside the store; nothing but its location tells it from
    // the downloaded copy.
    const fs::path elsewhere = sandbox_ / "elsewhere" / game_.app;
    test::writeBundle(sandbox_ / "elsewhere", game_);
    // Rewrites what the launcher reports after opening, as if the system had picked the other
    // bundle.
    launcher_->opened = [&](RunningGameInfo info) {
        info.bundleURL = elsewhere;
        info.executableURL = elsewhere / "Contents" / "MacOS" / game_.executable;
        return info;
    };
    EXPECT_EQ(failureOf([&] { installer_->launch(*game); }),
              GameError(GameErrorCode::launchFailed,
                        "the application that opened is not the downloaded copy"));
    EXPECT_EQ(launcher_->terminated.size(), 1u);
    EXPECT_TRUE(launcher_->apps.empty());
    EXPECT_EQ(game->phase(), PreparedGame::Phase::idle);

    // A launch file that changes while the game opens: refused and quit.
    launcher_->opened = nullptr;
    // Runs while the application opens, after the checks made before launch have passed, so only a
    // check made afterwards can notice the new byte.
    launcher_->onOpen = [&](const RunningGameInfo&) {
        std::string program = game_.program;
        program.back() = '\x90';
        sandbox_.write(fs::relative(executablePath(*game), sandbox_.path()), program);
    };
    EXPECT_EQ(failureOf([&] { installer_->launch(*game); }),
              GameError(GameErrorCode::unsafePath, "a file changed after it was checked"));
    // The list keeps growing over the test, so two means one quit for each refused launch.
    EXPECT_EQ(launcher_->terminated.size(), 2u);
    EXPECT_TRUE(launcher_->apps.empty());
}

TEST_F(MacGameInstallerTest, AReleaseDuringTheLaunchIsCarriedOutByTheLaunch) {
    const auto game = prepared();
    // Calls release from inside the launch itself. The copy cannot be removed at that moment, so
    // the launch finishes the release: it quits the process, deletes the folder and then reports
    // the failure.
    launcher_->onOpen = [&](const RunningGameInfo&) { installer_->release(*game); };
    EXPECT_EQ(
        failureOf([&] { installer_->launch(*game); }),
        GameError(GameErrorCode::launchFailed, "the game copy was released while it was opening"));
    EXPECT_TRUE(launcher_->apps.empty());
    EXPECT_EQ(game->phase(), PreparedGame::Phase::released);
    EXPECT_FALSE(fs::exists(copyFolder(*game)));
    // Waiting for a release that is already complete succeeds and does not fail a second time.
    EXPECT_EQ(failureOf([&] { installer_->releaseAndWait(*game, 10); }), std::nullopt);
}

TEST_F(MacGameInstallerTest, AGameThatIgnoresTheQuitIsForced) {
    const auto game = prepared();
    const RunningGame running = installer_->launch(*game);
    launcher_->ignoresTerminate = true;
    installer_->release(*game);
    EXPECT_EQ(launcher_->terminated, (std::vector<std::int32_t>{running.pid}));
    EXPECT_EQ(launcher_->forced, (std::vector<std::int32_t>{running.pid}));
    // The installer asks once, waits about five seconds through the fake sleeper and only then
    // forces the quit, so the test itself takes no such time.
    EXPECT_NEAR(slept(), 5.0, 0.11);
    EXPECT_EQ(game->phase(), PreparedGame::Phase::released);
}

TEST_F(MacGameInstallerTest, AFailedRemovalLeavesTheCopyIdle) {
    const auto game = prepared();
    // Puts a different folder under the copy's name, so the removal finds something other than
    // what was prepared and must fail.
    fs::rename(copyFolder(*game), sandbox_ / "moved");
    fs::create_directory(copyFolder(*game));
    EXPECT_EQ(failureOf([&] { installer_->release(*game); }),
              GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed"));
    // The phase must not read released after a failed removal, since that would claim the files
    // are gone.
    EXPECT_EQ(game->phase(), PreparedGame::Phase::idle);
}

}  // namespace
}  // namespace tolvane
