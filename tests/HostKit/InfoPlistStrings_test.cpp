#include "HostKit/Bundle/InfoPlistStrings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
    EXPECT_EQ(*strings,
              (std::map<std::string, std::string>{{"CFBundleExecutable", "Game"},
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
        {"array root", "<plist version=\"1.0\"><array><string>x</string></array></plist>",
         hostkit::maxInfoPlistBytes},
        {"empty", "", hostkit::maxInfoPlistBytes},
        {"cut short", plist.substr(0, plist.size() / 2), hostkit::maxInfoPlistBytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::Sandbox sandbox;
        sandbox.write("Game.app/Contents/Info.plist", row.content);
        EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Game.app").string(), row.cap),
                  std::nullopt);
    }
    test::Sandbox sandbox;
    EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Missing.app").string()), std::nullopt);
    sandbox.write("real.plist", plist);
    fs::create_directories(sandbox / "Link.app/Contents");
    fs::create_symlink(sandbox / "real.plist", sandbox / "Link.app/Contents/Info.plist");
    EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Link.app").string()), std::nullopt)
        << "a link is not read";
}

// libplist asserts, aborting the recorder, when it hands out a key or a string
// whose text holds a NUL; each fixture made it do so before it was refused.
TEST(InfoPlistStrings, RefusesListsWithANulInAString) {
    struct Row {
        std::string label;
        std::string content;
    };
    const auto fixture = [](const std::string& name) {
        return test::Sandbox::read(std::string(TOLVANE_FIXTURES_DIR) + "/info-plist/" + name);
    };
    const std::vector<Row> rows{
        {"binary, in a key", fixture("nul-in-key.bplist")},
        {"binary, in a UTF-16 string", fixture("nul-in-utf16-string.bplist")},
        {"XML, raw", fixture("nul-in-string.xml")},
        {"XML, as a character reference",
         "<plist version=\"1.0\"><dict><key>CFBundleName</key>"
         "<string>Ga&#x00;me</string></dict></plist>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(hostkit::parseInfoPlistStrings(row.content.data(), row.content.size()),
                  std::nullopt);
    }
    const std::string fine =
        "<plist version=\"1.0\"><dict><key>CFBundleName</key>"
        "<string>Ga&#x41;me &#10;</string></dict></plist>";
    EXPECT_EQ(hostkit::parseInfoPlistStrings(fine.data(), fine.size()),
              (std::map<std::string, std::string>{{"CFBundleName", "GaAme \n"}}));
}

}  // namespace
}  // namespace tolvane
