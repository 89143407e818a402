/*
 * Checks the two directions between an app bundle and its main executable: from a path up to the
 * bundle, and from the bundle's Info.plist down to the program it names. The first test works on
 * strings, the second builds a bundle in a sandbox and rewrites its Info.plist for each name.
 * Where the layout or the name does not fit, the answer has to be nullopt.
 */
#include "HostKit/Bundle/BundleExecutable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ForkedAnswer.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::hostkit {
namespace {

namespace fs = std::filesystem;

TEST(BundleExecutable, TheBundleOfAnExecutable) {
    struct Row {
        std::string executable;
        std::optional<fs::path> bundle;
    };
    // The test creates none of these paths, so the answer has to come from their spelling. With
    // one .app inside another, the inner one is the bundle.
    const std::vector<Row> rows = {
        {"/games/Game.app/Contents/MacOS/Game", "/games/Game.app"},
        {"/a/Outer.app/Inner.app/Contents/MacOS/run", "/a/Outer.app/Inner.app"},
        {"/games/Game.app/Contents/MacOS/bin/Game", std::nullopt},  // one level only
        {"/games/Game.app/Contents/MacOS/", std::nullopt},
        {"/games/Game/Contents/MacOS/Game", std::nullopt},  // not an .app folder
        {"/usr/bin/game", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BundleExecutable::bundleOf(row.executable), row.bundle) << row.executable;
    }
}

TEST(BundleExecutable, TheExecutableAnInfoPlistNamesStaysInsideTheBundle) {
    test::Sandbox sandbox;
    const fs::path bundle = sandbox / "Game.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    const auto named = [&](const std::string& name) {
        // The temporary stream is closed at the end of this statement, so the whole text is
        // written before of() reads it.
        std::ofstream(bundle / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>"
            << name << "</string></dict></plist>\n";
        return BundleExecutable::of(bundle);
    };
    EXPECT_EQ(named("Game"), bundle / "Contents" / "MacOS" / "Game");
    EXPECT_EQ(BundleExecutable::bundleOf(*named("Game")), bundle);
    // Joined to Contents/MacOS, "../../evil" would lead to Game.app/evil, and "." to the folder
    // itself.
    for (const std::string bad : {"", ".", "..", "../../evil", "bin/Game"}) {
        EXPECT_EQ(named(bad), std::nullopt) << bad;
    }
    // This also frees the name for the FIFO below: mkfifo fails on a path that exists.
    fs::remove(bundle / "Contents" / "Info.plist");
    EXPECT_EQ(BundleExecutable::of(bundle), std::nullopt);
    // A FIFO in its place names nothing, and no writer is waited for: asked in a forked copy, so
    // that a read that waits fails the test instead of hanging it.
    ASSERT_EQ(::mkfifo((bundle / "Contents" / "Info.plist").c_str(), 0644), 0);
    EXPECT_EQ(test::forkedAnswer(
                  [&] { return std::string(BundleExecutable::of(bundle) ? "named" : "none"); }),
              std::string("none"))
        << "no answer: the read waited";
}

}  // namespace
}  // namespace tolvane::hostkit
