#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const std::string plist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.game</string>"
    "<key>CFBundleExecutable</key><string>Game</string>"
    "<key>LSMinimumSystemVersion</key><integer>13</integer>"
    "</dict></plist>\n";

TEST(InfoPlistStrings, ReadsTheTopLevelStrings) {
    test::Sandbox sandbox;
    sandbox.write("Game.app/Contents/Info.plist", plist);
    const auto strings = hostkit::readInfoPlistStrings((sandbox / "Game.app").string());
    ASSERT_TRUE(strings.has_value());
    EXPECT_EQ(*strings, (std::map<std::string, std::string>{{"CFBundleExecutable", "Game"},
                                                            {"CFBundleIdentifier", "com.example.game"}}));
}

TEST(InfoPlistStrings, RefusesWhatIsNoPlainPropertyList) {
    struct Row {
        std::string label;
        std::string content;
        std::size_t cap;
    };
    const std::vector<Row> rows{
        {"larger than the cap", plist, plist.size() - 1},
        {"garbage", "\x01\x02 not a plist at all", hostkit::maxInfoPlistBytes},
        {"array root", "<plist version=\"1.0\"><array><string>x</string></array></plist>", hostkit::maxInfoPlistBytes},
        {"empty", "", hostkit::maxInfoPlistBytes},
        {"cut short", plist.substr(0, plist.size() / 2), hostkit::maxInfoPlistBytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::Sandbox sandbox;
        sandbox.write("Game.app/Contents/Info.plist", row.content);
        EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Game.app").string(), row.cap), std::nullopt);
    }
    test::Sandbox sandbox;
    EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Missing.app").string()), std::nullopt);
    sandbox.write("real.plist", plist);
    fs::create_directories(sandbox / "Link.app/Contents");
    fs::create_symlink(sandbox / "real.plist", sandbox / "Link.app/Contents/Info.plist");
    EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Link.app").string()), std::nullopt) << "a link is not read";
}

}  // namespace
}  // namespace tolvane
