// The game delivery effects against the loopback platform's private build: an install cancelled
// while its archive is being unpacked leaves neither a copy nor a staging folder behind; an
// install, a launch and the release before quitting go the whole way and leave nothing behind.

#include "TolvaneVarirodeMac/GameDeliveryEffects.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "EffectsRoad.hpp"
#include "tests/TolvaneMacPlatform/GameStoreCopies.hpp"

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;
namespace fs = std::filesystem;

// The tiny game with `extra` more files of 4 KiB: unpacking them takes long enough for a
// cancel that is sent once the first file is out to land among the rest.
std::pair<std::string, std::int64_t> gameWithFiles(int extra) {
    // The archive and its unpacked size are built together, since the platform is told that size
    // along with the archive when the codes are loaded.
    const test::TestGame game;
    std::vector<test::ZipTestEntry> entries;
    test::ZipTestEntry plist;
    plist.name = game.app + "/Contents/Info.plist";
    plist.data = test::infoPlist(game.identifier, game.executable);
    entries.push_back(plist);
    test::ZipTestEntry program;
    program.name = game.app + "/Contents/MacOS/" + game.executable;
    program.data = game.program;
    // The octal mode marks a regular file (0100000) with permissions rwxr-xr-x, so that the
    // unpacked program can be executed.
    program.mode = 0100755;
    entries.push_back(program);
    // Only file contents count towards the size, not names or folders: 4000 extra files add 4000 *
    // 4096 = 16,384,000 bytes to these two.
    std::int64_t unpacked = static_cast<std::int64_t>(plist.data.size() + program.data.size());
    for (int i = 0; i < extra; ++i) {
        test::ZipTestEntry file;
        file.name = game.app + "/Contents/Resources/data/" + std::to_string(i) + ".bin";
        file.data = std::string(4096, static_cast<char>('a' + i % 26));
        unpacked += static_cast<std::int64_t>(file.data.size());
        entries.push_back(file);
    }
    return {test::buildZip(entries).bytes, unpacked};
}

// Files unpacked so far into a staging folder of the store.
bool unpacking(const GameStore& store) {
    // With the error code passed in, a store root that does not exist yet gives an empty walk and
    // the answer false, not an exception, so this can be polled from the moment the install
    // starts.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store.rootPath(), error)) {
        if (entry.path().extension() != ".part") continue;
        std::error_code inner;
        // The install works on this folder from another thread while it is walked, so files may
        // appear or vanish midway. An error ends the walk instead of throwing, and the next poll
        // starts afresh.
        for (fs::recursive_directory_iterator it(entry.path() / "game", inner), end;
             !inner && it != end; it.increment(inner)) {
            if (it->is_regular_file(inner)) return true;
        }
    }
    return false;
}

std::vector<std::string> storeEntries(const GameStore& store) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store.rootPath(), error))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(GameDeliveryEffectsRoad, CancellingDuringUnpackingLeavesNoCopyAndNoStagingFolder) {
    const auto [archive, unpacked] = gameWithFiles(4000);
    EffectsRoad road(archive, unpacked);
    road.redeem("SESS10");
    // Taken as a copy, so the delivery and scope used below do not depend on what the flow does
    // with its session later.
    const SessionParameters session = *road.model->flow().session();
    ASSERT_TRUE(session.delivery.has_value());
    // Redeeming the code has already left events here. The wait below takes any event as the end
    // of the install, so it has to start from an empty list.
    road.events.clear();

    road.game->installGame(*road.model, session.delivery, session.scope());
    // Waiting for either condition keeps an install that fails early from using up the whole time
    // limit; the next assertion tells the two apart.
    ASSERT_TRUE(road.pumpUntil([&] { return unpacking(*road.gameStore) || !road.events.empty(); }))
        << "unpacking never began";
    ASSERT_TRUE(road.events.empty())
        << "the install ended before it could be cancelled: " << name(road.events.front());
    road.game->cancelInstall(*road.model);

    const auto failed = road.waitFor<ev::InstallFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->failure, GameFailure::of(GameFailure::Kind::cancelled));
    EXPECT_EQ(road.count<ev::InstallSucceeded>(), 0u);
    EXPECT_EQ(test::copiesIn(*road.gameStore), 0u);
    // Looks for the suffix anywhere in the name, and prints the name of whatever was left over.
    for (const auto& name : storeEntries(*road.gameStore))
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_FALSE(road.delivery->hasCopy());
    EXPECT_FALSE(road.delivery->isActive());
}

TEST(GameDeliveryEffectsRoad, InstallLaunchAndTheReleaseBeforeQuittingLeaveNothingBehind) {
    EffectsRoad road;
    road.redeem("SESS10");
    const SessionParameters session = *road.model->flow().session();
    ASSERT_TRUE(session.delivery.has_value());
    road.events.clear();

    road.game->installGame(*road.model, session.delivery, session.scope());
    const auto installed = road.waitFor<ev::InstallSucceeded>();
    // The list may be empty if the wait ran out, and back() must not be called on an empty vector.
    ASSERT_TRUE(installed.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_EQ(installed->reportError, std::nullopt) << "the platform heard of the install";
    // One copy here gives the count of zero after the release its meaning.
    EXPECT_EQ(test::copiesIn(*road.gameStore), 1u);

    road.game->launchGame(*road.model, "Tiny Game", session.scope());
    const auto launched = road.waitFor<ev::GameLaunched>();
    ASSERT_TRUE(launched.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    // The id is probed with kill below, where zero or a negative number would address a process
    // group instead of this one process.
    EXPECT_GT(launched->game.processID, 0);
    EXPECT_EQ(launched->game.bundleId, EffectsRoad::bundleId);
    EXPECT_EQ(launched->game.name, "Tiny Game");
    EXPECT_TRUE(launched->game.identity.has_value());

    std::vector<bool> answers;
    // Asked twice before the queue is pumped: the second request arrives with the first still
    // unanswered by the test's count, and each callback must get its own answer.
    road.game->releaseGameForQuit(*road.model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    road.game->releaseGameForQuit(*road.model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    ASSERT_TRUE(road.pumpUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_EQ(test::copiesIn(*road.gameStore), 0u);
    EXPECT_FALSE(road.model->gameCleanupFailed());
    // Signal 0 delivers nothing and only checks that the process exists. The game may still be
    // exiting when the answers arrive, so the check is repeated while the queue is pumped.
    EXPECT_TRUE(road.pumpUntil([&] { return ::kill(launched->game.processID, 0) != 0; }))
        << "the game was quit";
}

}  // namespace
}  // namespace tolvane::shell_test
