#include "TolvaneMacPlatform/Game/GameStore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorCapture.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class GameStoreTest : public ::testing::Test {
protected:
    GameStoreTest() : store_(sandbox_.path(), std::string("com.tolvane.varirode.macos")) {
        store_.sleeper = sleeper_;
    }

    fs::path root() const { return store_.rootPath(); }

    test::Sandbox sandbox_;
    GameStore store_;
    std::shared_ptr<FakeSleeper> sleeper_ = std::make_shared<FakeSleeper>();
};

TEST_F(GameStoreTest, StagingCreatesTheLayoutAndPublishingRenamesTheCopy) {
    EXPECT_EQ(GameStore(sandbox_.path(), std::nullopt).folder, "VarirodeDev");
    EXPECT_EQ(root(), sandbox_.path() / "Tolvane" / "Varirode" / "Games");

    const auto staging = store_.createStaging();
    EXPECT_TRUE(GameStore::isCopyName(staging->id));
    const fs::path part = root() / (staging->id + ".part");
    EXPECT_TRUE(fs::is_regular_file(root() / ".metadata_never_index"));
    EXPECT_EQ(fs::file_size(part / ".lease"), 0u);
    EXPECT_EQ(test::Sandbox::read(part / ".owner"), "tolvane-private-game-v1");
    struct stat info {};
    ASSERT_EQ(::stat(part.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat((part / ".owner").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    store_.publish(*staging);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::is_directory(root() / staging->id));
    // The descriptors followed the folder.
    EXPECT_EQ(::faccessat(staging->directory(), ".owner", F_OK, 0), 0);

    // A data folder that does not exist yet is made, private to the user.
    GameStore fresh(sandbox_ / "fresh" / "data", std::nullopt);
    EXPECT_TRUE(GameStore::isCopyName(fresh.createStaging()->id));
    ASSERT_EQ(::stat((sandbox_ / "fresh" / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(GameStoreTest, PublishingRefusesASwappedFolderOrATakenName) {
    const auto swapped = store_.createStaging();
    const fs::path part = root() / (swapped->id + ".part");
    fs::rename(part, sandbox_ / "elsewhere");
    fs::create_directory(part);
    EXPECT_EQ(failureOf([&] { store_.publish(*swapped); }),
              GameError(GameErrorCode::unsafePath, "the staging folder was replaced"));

    const auto taken = store_.createStaging();
    fs::create_directory(root() / taken->id);
    EXPECT_EQ(failureOf([&] { store_.publish(*taken); }),
              GameError(GameErrorCode::unsafePath,
                        "a path inside the game folder is not what it must be"));
}

TEST_F(GameStoreTest, ASweepRemovesOnlyMarkedCopiesThatNobodyHolds) {
    auto live = store_.createStaging();
    auto dead = store_.createStaging();
    const std::string deadName = dead->id + ".part";
    dead.reset();  // its lease ends with it

    // Entries that are not copies, or not ours, survive and count nowhere.
    const std::string hex(32, 'a');
    for (const std::string& name :
         {std::string("plain"), std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
          hex, hex.substr(0, 31) + "b"}) {
        fs::create_directory(root() / name);
    }
    test::Sandbox::read(
        sandbox_.write("Tolvane/Varirode/Games/" + hex + "/.owner", "tolvane-private-game-v2"));
    sandbox_.write("Tolvane/Varirode/Games/" + hex.substr(0, 31) + "b/.owner",
                   "tolvane-private-game-v1\n");
    fs::create_directory_symlink(root() / (live->id + ".part"),
                                 root() / (std::string(31, 'c') + "d"));

    // Another process cannot take the live lease either.
    const pid_t child = ::fork();
    if (child == 0) {
        GameStore other(sandbox_.path(), std::string("com.tolvane.varirode.macos"));
        const auto result = other.sweepStale();
        ::_exit(result == GameStore::SweepResult{1, 0} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's sweep removed more or less than the dead copy";

    EXPECT_FALSE(fs::exists(root() / deadName));
    EXPECT_TRUE(fs::exists(root() / (live->id + ".part")));
    EXPECT_EQ(store_.sweepStale(), (GameStore::SweepResult{0, 0}));
    for (const std::string& name :
         {std::string("plain"), std::string(32, 'A'), hex, hex.substr(0, 31) + "b"}) {
        EXPECT_TRUE(fs::exists(root() / name)) << name;
    }
    live.reset();
    EXPECT_EQ(store_.sweepStale(), (GameStore::SweepResult{1, 0}));
}

TEST_F(GameStoreTest, DeletingChecksTheNameAndTheFolder) {
    EXPECT_EQ(failureOf([&] { store_.deleteCopy(std::string(32, 'a'), false, std::nullopt); }),
              std::nullopt);
    for (const std::string& name :
         {std::string(31, 'a') + "/", std::string(32, 'A'), std::string("..")}) {
        EXPECT_EQ(failureOf([&] { store_.deleteCopy(name, false, std::nullopt); }),
                  GameError(GameErrorCode::unsafePath, "not a game folder name"))
            << name;
    }

    // A folder swapped in under the copy's name is left alone; five attempts, four waits.
    const auto staging = store_.createStaging();
    store_.publish(*staging);
    const fs::path copy = root() / staging->id;
    fs::rename(copy, sandbox_ / "original");
    fs::create_directory(copy);
    EXPECT_EQ(failureOf([&] { store_.deleteCopy(staging->id, false, staging->identity); }),
              GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed"));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(sleeper_->sleeps(),
              (std::vector<std::chrono::milliseconds>{
                  std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                  std::chrono::seconds(1), std::chrono::seconds(2)}));
}

TEST_F(GameStoreTest, RemovalDeletesLinksNotTheirTargetsAndRestoresPermissions) {
    const auto staging = store_.createStaging();
    const fs::path part = root() / (staging->id + ".part");
    const fs::path outside = sandbox_.write("outside/keep.txt", "keep");
    fs::create_directories(part / "game" / "locked" / "deep");
    sandbox_.write(fs::relative(part / "game" / "locked" / "deep" / "file", sandbox_.path()), "x");
    fs::create_directory_symlink(outside.parent_path(), part / "game" / "link");
    fs::create_symlink(outside, part / "game" / "file-link");
    ASSERT_EQ(::chmod((part / "game" / "locked").c_str(), 0500), 0);

    store_.deleteCopy(staging->id, true, staging->identity);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(test::Sandbox::read(outside), "keep");
    EXPECT_TRUE(sleeper_->sleeps().empty());
}

TEST_F(GameStoreTest, AStatusThatCannotBeReadIsAFailureNotNothing) {
    // A parent that is not a folder at all: reported, not counted as "already gone".
    const int file = ::open(sandbox_.write("plain-file", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(failureOf([&] {
                  GameStore::removeTree(file, std::string(32, 'a'), std::nullopt, std::nullopt);
              }),
              GameError(GameErrorCode::unsafePath,
                        "a path inside the game folder is not what it must be"));
    ::close(file);

    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    const auto staging = store_.createStaging();
    store_.publish(*staging);
    // Without search permission on the root the copy cannot even be looked at: that must be
    // reported, never counted as "already gone".
    ASSERT_EQ(::chmod(root().c_str(), 0600), 0);
    std::optional<GameError> removal;
    const int parent = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    removal =
        failureOf([&] { GameStore::removeTree(parent, staging->id, std::nullopt, std::nullopt); });
    ::close(parent);
    ::chmod(root().c_str(), 0700);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->code, GameErrorCode::cleanupFailed);
    EXPECT_TRUE(fs::exists(root() / staging->id));
}

}  // namespace
}  // namespace tolvane
