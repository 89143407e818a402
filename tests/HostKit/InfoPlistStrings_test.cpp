#include "HostKit/Bundle/InfoPlistStrings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/DeepPropertyList.hpp"
#include "tests/support/ForkedAnswer.hpp"
#include "tests/support/KeyedPropertyList.hpp"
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

// A property list the parser is given whole, and whether it must read as the strings.
struct ParsedRow {
    std::string label;
    std::string content;
    bool accepted;
};

void expectParsed(const std::vector<ParsedRow>& rows,
                  const std::map<std::string, std::string>& strings) {
    for (const ParsedRow& row : rows) {
        SCOPED_TRACE(row.label);
        const auto parsed = hostkit::parseInfoPlistStrings(row.content.data(), row.content.size());
        if (row.accepted) {
            EXPECT_EQ(parsed, strings);
        } else {
            EXPECT_EQ(parsed, std::nullopt);
        }
    }
}

TEST(InfoPlistStrings, ReadsTheTopLevelStrings) {
    test::Sandbox sandbox;
    sandbox.write("Game.app/Contents/Info.plist", plist);
    const auto strings = hostkit::readInfoPlistStrings((sandbox / "Game.app").string());
    ASSERT_TRUE(strings.has_value());
    EXPECT_EQ(*strings,
              (std::map<std::string, std::string>{{"CFBundleExecutable", "Game"},
                                                  {"CFBundleIdentifier", "com.example.game"}}));
    // The test game's bundle as the build writes it: prolog, document type, tabs.
    const fs::path testGame =
        fs::path(TOLVANE_TESTGAME_BIN).parent_path().parent_path().parent_path();
    const auto own = hostkit::readInfoPlistStrings(testGame.string());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->at("CFBundleIdentifier"), TOLVANE_TESTGAME_BUNDLE_ID);
    EXPECT_EQ(own->at("CFBundlePackageType"), "APPL");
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

// libplist's binary reader recursed once per level until the stack ran out
// (a stack overflow under the sanitizers, SIGSEGV without) on 110,000 nested
// arrays; XML nests only as deep as the size cap lets it.
TEST(InfoPlistStrings, RefusesListsNestedDeeperThanTheParserCanTake) {
    const std::map<std::string, std::string> strings{{"CFBundleIdentifier", "com.example.game"}};
    // Closing tags hidden where a careless count would take them: the
    // parser would then see more levels than were counted.
    std::string hidden = "<plist version=\"1.0\"><dict><key>k</key>";
    for (int i = 0; i < 300; ++i) hidden += "<array><!-- </array> -->";
    const std::string quoted =
        "<plist version=\"1.0\"><dict><key>k</key><array a=\"></array>\">"
        "</array></dict></plist>";
    const std::vector<ParsedRow> rows{
        {"binary, 110,000 levels", test::deepBinaryPropertyList(110'000, strings), false},
        {"XML, 60,000 levels", test::deepXMLPropertyList(60'000, strings), false},
        {"binary, 300 levels", test::deepBinaryPropertyList(300, strings), false},
        {"XML, 300 levels", test::deepXMLPropertyList(300, strings), false},
        {"XML, closing tags in comments", hidden, false},
        {"XML, a closing tag in quotes", quoted, false},
        {"binary, 200 levels", test::deepBinaryPropertyList(200, strings), true},
        {"XML, 200 levels", test::deepXMLPropertyList(200, strings), true},
        {"XML, comments and a document type",
         "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><!-- a dict -->"
         "<dict><key>CFBundleIdentifier</key><string><![CDATA[com.example.game]]></string>"
         "<key>Nested</key><array><array/></array></dict></plist>",
         true},
    };
    ASSERT_GT(rows[0].content.size(), 700'000u);
    ASSERT_LE(rows[0].content.size(), hostkit::maxInfoPlistBytes);
    ASSERT_LE(rows[1].content.size(), hostkit::maxInfoPlistBytes);
    expectParsed(rows, strings);
}

// The nesting count must read the XML exactly as libplist does, or libplist
// meets levels the count never saw: a document type's internal subset holding
// an apostrophe hid 260,000 nested arrays (3.9 MB, inside a game bundle's
// cap) from it, and libplist's stack overflowed on them. Whatever form XML
// and libplist end in different places is refused, however shallow the list;
// a form both read one way is read, as libplist reads it (a commented key is
// not seen).
TEST(InfoPlistStrings, ReadsXMLFormsAsTheParserDoesAndRefusesTheRest) {
    using Strings = std::map<std::string, std::string>;
    const Strings strings{{"CFBundleIdentifier", "com.example.game"}};
    const std::string prolog =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    const std::string entries = "<key>CFBundleIdentifier</key><string>com.example.game</string>";
    const std::string body = "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
    const auto withDoctype = [&](const std::string& doctype) {
        return "<?xml version='1.0' encoding='UTF-8'?>\n" + doctype + "\n" + body;
    };
    const auto inDict = [&](const std::string& inside) {
        return prolog + "<plist version=\"1.0\"><dict>" + entries + inside + "</dict></plist>\n";
    };
    struct Row {
        std::string label;
        std::string content;
        std::optional<Strings> read;  // none: refused
    };
    const std::vector<Row> rows{
        {"an apostrophe in a document type's subset, 260,000 levels behind it",
         test::deepXMLPropertyListBehindASubset(260'000, strings), std::nullopt},
        {"a document type's subset",
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\" [ %extra; ]>" + body,
         std::nullopt},
        {"markup in a processing instruction", prolog + "<?note <array> ?>" + body, std::nullopt},
        {"a processing instruction whose end lies in quotes", "<?xml version=\"1.0?>\" ?>" + body,
         std::nullopt},
        {"an empty reference",
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>a&;b</string>"
         "</dict></plist>",
         std::nullopt},
        // libplist ends a single-quoted value at a ">" or "[" in it, and
        // pairs a double quote in it with the next one wherever that is.
        {"a single-quoted value holding \">\"",
         "<plist version='1>0'><dict>" + entries + "</dict></plist>", std::nullopt},
        {"a single-quoted value holding one double quote",
         "<plist version='\"'><dict>" + entries + "<key>A</key><string>\"</string></dict></plist>",
         std::nullopt},
        {"a single-quoted identifier holding \">\"",
         withDoctype("<!DOCTYPE plist SYSTEM 'x>y.dtd'>"), std::nullopt},
        {"a single-quoted identifier holding \"[\"",
         withDoctype("<!DOCTYPE plist SYSTEM 'x[y.dtd'>"), std::nullopt},
        {"a single-quoted identifier holding one double quote",
         withDoctype("<!DOCTYPE plist PUBLIC '-//A\"//EN' 'x.dtd'>"), std::nullopt},
        {"a prolog, plain comments and references",
         prolog + "<!-- written by hand -->\n" +
             "<plist version=\"1.0\"><dict><!-- the identifier -->"
             "<key>CFBundleIdentifier</key><string>com.example.game</string>"
             "<key>CFBundleName</key><string>Tom &amp; Ann&#x27;s &lt;Game&gt;</string>"
             "</dict></plist>\n<!-- the end -->\n",
         Strings{{"CFBundleIdentifier", "com.example.game"},
                 {"CFBundleName", "Tom & Ann's <Game>"}}},
        {"single-quoted attributes",
         "<?xml version='1.0' encoding='UTF-8'?>\n"
         "<plist version='1.0'><dict>" +
             entries + "</dict></plist>",
         strings},
        {"single-quoted identifiers",
         withDoctype("<!DOCTYPE plist PUBLIC '-//Apple//DTD PLIST 1.0//EN' "
                     "'http://www.apple.com/DTDs/PropertyList-1.0.dtd'>"),
         strings},
        {"an apostrophe in a double-quoted value, double quotes in a single-quoted one",
         "<plist version=\"1.0's\" note='a \"b\" c'><dict>" + entries + "</dict></plist>", strings},
        {"markup in comments", prolog + "<!-- <dict> -->" + body, strings},
        // Not XML, but both readers end each at the first "-->" after the "<!--".
        {"\"--\" inside a comment", inDict("<!-- a -- b -->"), strings},
        {"a comment ending in \"-\"", inDict("<!-- a --->"), strings},
        {"a comment holding a comment's start", inDict("<!-- <!-- a -->"), strings},
        {"a comment whose \"-\" meets its start",
         inDict("<!--->x<key>A</key><string>b</string>-->"), strings},
        {"a commented key, a comment with \">\" and one inside a string",
         inDict("<!-- <key>Old</key><string>x</string> --><!-- a > b -->"
                "<key>CFBundleName</key><string>Ga<!-- </string> -->me</string>"),
         Strings{{"CFBundleIdentifier", "com.example.game"}, {"CFBundleName", "Game"}}},
    };
    ASSERT_GT(rows[0].content.size(), 3'900'000u);
    ASSERT_LE(rows[0].content.size(), 4'194'304u) << "a game bundle's Info.plist cap";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(hostkit::parseInfoPlistStrings(row.content.data(), row.content.size()), row.read);
    }
}

// libplist builds a node each time an object is referenced: 321 bytes of
// containers each holding the one below twice took it 12.8 s and 2.8 GB. A
// list is refused when it would build more nodes than any real Info.plist
// comes near, counted the way libplist builds them.
TEST(InfoPlistStrings, RefusesListsThatWouldBuildTooManyNodes) {
    const std::map<std::string, std::string> strings{{"CFBundleIdentifier", "com.example.game"}};
    std::string flat =
        "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        "<string>com.example.game</string><key>Many</key><array>";
    for (int i = 0; i < 300'000; ++i) flat += "<true/>";
    flat += "</array></dict></plist>";
    const std::vector<ParsedRow> rows{
        {"shared arrays, 2^21 nodes", test::sharedBinaryPropertyList(20, strings), false},
        {"shared dictionaries, 2^21 nodes", test::sharedBinaryPropertyList(19, strings, true),
         false},
        {"XML, 300,000 elements", flat, false},
        {"shared arrays, 2^11 nodes", test::sharedBinaryPropertyList(10, strings), true},
        {"shared dictionaries, 2^11 nodes", test::sharedBinaryPropertyList(9, strings, true), true},
        {"shared arrays, 2^41 nodes", test::sharedBinaryPropertyList(40, strings), false},
    };
    ASSERT_LT(rows.back().content.size(), 1'000u);
    expectParsed(rows, strings);
}

// libplist copies a string, key or data object again at each reference to
// it: a 361 KB game archive whose Info.plist referenced one 10 KB string
// 200,000 times took the recorder to 4 GB before it installed the game. A
// list is refused at once when it would build more than any real Info.plist
// comes near, its strings counted as libplist keeps them (UTF-16 as UTF-8,
// here 3 bytes a unit). Each row runs in a forked copy, killed past 1 GiB.
TEST(InfoPlistStrings, RefusesListsThatWouldBuildTooManyBytesAtOnce) {
    using test::SharedLeaf;
    const std::map<std::string, std::string> strings{{"CFBundleIdentifier", "com.example.game"}};
    struct Row {
        std::string label;
        std::string content;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"a 10 KB string 200,000 times, 2 GB",
         test::sharedLeafBinaryPropertyList(SharedLeaf::ascii, 10'000, 200'000, strings), false},
        {"a 100 KB string 200,000 times, 20 GB",
         test::sharedLeafBinaryPropertyList(SharedLeaf::ascii, 100'000, 200'000, strings), false},
        {"a 100 KB data object 100,000 times, 10 GB",
         test::sharedLeafBinaryPropertyList(SharedLeaf::data, 100'000, 100'000, strings), false},
        {"a UTF-16 string of 50,000 units 200,000 times, 30 GB",
         test::sharedLeafBinaryPropertyList(SharedLeaf::utf16, 100'000, 200'000, strings), false},
        {"a UTF-16 string of 10,000 units 1,500 times, 45 MB as UTF-8 (30 MB as UTF-16)",
         test::sharedLeafBinaryPropertyList(SharedLeaf::utf16, 20'000, 1'500, strings), false},
        {"a 10 KB string 3,000 times, 30 MB",
         test::sharedLeafBinaryPropertyList(SharedLeaf::ascii, 10'000, 3'000, strings), true},
    };
    constexpr std::size_t killedPast = std::size_t{1} << 30;
    constexpr std::size_t peakBound = 100'000'000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_LE(row.content.size(), hostkit::maxInfoPlistBytes);
        const auto measured = test::forkedAnswerWithin(
            [&] {
                const auto parsed =
                    hostkit::parseInfoPlistStrings(row.content.data(), row.content.size());
                return std::string(!parsed ? "refused" : *parsed == strings ? "read" : "misread");
            },
            killedPast);
        EXPECT_FALSE(measured.overBound) << "the check's copy passed 1 GiB";
        EXPECT_EQ(measured.answer, std::string(row.accepted ? "read" : "refused"));
        EXPECT_LT(measured.grownBytes, peakBound);
    }
}

// libplist decodes the references of a string or key in place, moving the rest of its text
// at each one: 800,000 "&amp;" in one string took it 38 s, 200,000 2.5 s. A list is refused
// when its decoding would move more than some GiB, summed over the list and counted as
// libplist moves: up to the next comment, CDATA section or tag. Up to 1,000 references in each
// string of a list within a game's cap are always read, and text in CDATA holds none.
TEST(InfoPlistStrings, RefusesListsWhoseReferencesTheParserWouldDecodeAtLength) {
    const auto repeated = [](const std::string& text, std::size_t times) {
        std::string out;
        out.reserve(text.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    const std::string head = "<plist version=\"1.0\"><dict>";
    const std::string tail = "</dict></plist>";
    const auto notes = [&](const std::string& text) {
        return head + "<key>Notes</key><string>" + text + "</string>" + tail;
    };
    using Strings = std::map<std::string, std::string>;
    const std::string rest(hostkit::maxGameInfoPlistBytes - notes(repeated("&amp;", 1'000)).size(),
                           'a');
    struct Row {
        std::string label;
        std::string content;
        std::optional<Strings> read;
    };
    const std::vector<Row> rows{
        {"800,000 &amp; in one string", notes(repeated("&amp;", 800'000)), std::nullopt},
        {"800,000 &#65; in one key",
         head + "<key>" + repeated("&#65;", 800'000) + "</key><string>x</string>" + tail,
         std::nullopt},
        {"200,000 &lt; in one string", notes(repeated("&lt;", 200'000)), std::nullopt},
        {"1,100 references ahead of 4 MB of text",
         notes(repeated("&#x263A;", 1'100) + std::string(4'000'000, 'a')), std::nullopt},
        {"30,000 references in each of two strings",
         head + "<key>A</key><string>" + repeated("&amp;", 30'000) + "</string><key>B</key>" +
             "<string>" + repeated("&amp;", 30'000) + "</string>" + tail,
         std::nullopt},
        {"1,000 references ahead of the rest of a game's largest list",
         notes(repeated("&amp;", 1'000) + rest),
         Strings{{"Notes", std::string(1'000, '&') + rest}}},
        {"30,000 references in one string", notes(repeated("&amp;", 30'000)),
         Strings{{"Notes", std::string(30'000, '&')}}},
        {"30,000 references and a comment ahead of 4 MB of text",
         notes(repeated("&gt;", 30'000) + "<!-- -->" + std::string(4'000'000, 'a')),
         Strings{{"Notes", std::string(30'000, '>') + std::string(4'000'000, 'a')}}},
        {"800,000 &amp; in CDATA", notes("<![CDATA[" + repeated("&amp;", 800'000) + "]]>"),
         Strings{{"Notes", repeated("&amp;", 800'000)}}},
    };
    ASSERT_EQ(rows[5].content.size(), hostkit::maxGameInfoPlistBytes);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto parsed = hostkit::parseInfoPlistStrings(row.content.data(), row.content.size());
        // Compared, not printed: the strings run to megabytes.
        EXPECT_EQ(parsed.has_value(), row.read.has_value());
        if (parsed && row.read) {
            EXPECT_TRUE(*parsed == *row.read) << "misread";
        }
    }
}

// libplist files a dictionary's keys in a table of 4,096 chains and replaces a key given twice
// by walking the dictionary's children: keys chosen to share a chain (40,000 took it 15.6 s) or
// one key given many times (20,000 then 20,000 repeats, 23 s) grow its work with the square of
// their number. A key given twice is refused in either form; the chains' work is counted on the
// keys as libplist decodes them, and a list is refused past about a second of it. A plain list
// of as many keys as the node cap allows is read.
TEST(InfoPlistStrings, RefusesDictionariesTheParserWouldFillAtLength) {
    using Strings = std::map<std::string, std::string>;
    const Strings strings{{"CFBundleIdentifier", "com.example.game"}};
    struct Row {
        std::string label;
        std::vector<std::string> keys;
        bool read;
    };
    const std::vector<Row> rows{
        {"40,000 keys in one chain", test::collidingKeys(40'000), false},
        {"6,000 keys in one chain", test::collidingKeys(6'000), false},
        // Hashed over signed chars: taken as unsigned, these spread over many chains.
        {"6,000 keys of accented letters in one chain",
         test::collidingKeys(6'000, "\xC3\xA9t\xC3\xA9"), false},
        {"20,000 keys, then the last 20,000 more times",
         test::withLastRepeated(test::plainKeys(20'000), 20'000), false},
        {"a key given twice among a few", test::withLastRepeated(test::plainKeys(3), 1), false},
        {"2,000 keys in one chain", test::collidingKeys(2'000), true},
        {"124,000 plain keys", test::plainKeys(124'000), true},
    };
    for (const Row& row : rows) {
        for (const bool nested : {false, true}) {
            for (const bool binary : {false, true}) {
                SCOPED_TRACE(row.label + (nested ? ", nested" : "") + (binary ? ", binary" : ""));
                const std::string list = test::keyedPropertyList(strings, row.keys, nested, binary);
                ASSERT_LE(list.size(), hostkit::maxGameInfoPlistBytes);
                const auto parsed = hostkit::parseInfoPlistStrings(list.data(), list.size());
                // The binary reader only appends, so only a key given twice is refused there.
                const bool read =
                    row.read ||
                    (binary && row.keys.size() ==
                                   std::set<std::string>(row.keys.begin(), row.keys.end()).size());
                EXPECT_EQ(parsed, read ? std::optional<Strings>(strings) : std::nullopt);
            }
        }
    }
}

// The keys are counted as libplist reads them: decoded, across comments and CDATA, each value
// after the key before it.
TEST(InfoPlistStrings, ReadsKeysAsTheParserDoes) {
    const std::string head = "<plist version=\"1.0\"><dict>";
    const std::string tail = "</dict></plist>";
    using Strings = std::map<std::string, std::string>;
    struct Row {
        std::string label;
        std::string content;
        std::optional<Strings> read;
    };
    const std::vector<Row> rows{
        {"the same key, once through references",
         head + "<key>A&amp;B</key><string>1</string>" + "<key>A&#38;B</key><string>2</string>" +
             tail,
         std::nullopt},
        {"the same key, once in CDATA and a comment",
         head + "<key>AB</key><string>1</string><key><![CDATA[A]]><!-- - -->B</key>" +
             "<string>2</string>" + tail,
         std::nullopt},
        {"the same key in two dictionaries",
         head + "<key>A</key><string>1</string><key>D</key><dict><key>A</key><true/></dict>" + tail,
         Strings{{"A", "1"}}},
        {"a key for a value",
         head + "<key>A</key><key>B</key><key>C</key><string>3</string>" + tail,
         Strings{{"A", "B"}, {"C", "3"}}},
        {"a comment between a key and its value",
         head + "<key>A</key><!-- the value --><string>1</string>" + tail, Strings{{"A", "1"}}},
        {"a value with no key", head + "<string>1</string>" + tail, std::nullopt},
        {"an element inside a key", head + "<key>A<true/></key><string>1</string>" + tail,
         std::nullopt},
        {"a plist inside the root", head + "<key>A</key><plist><string>1</string></plist>" + tail,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(hostkit::parseInfoPlistStrings(row.content.data(), row.content.size()), row.read);
    }
}

// The running bundle's and the updater's own Info.plist are read from a file
// through the same check, within the 1 MiB cap of a file.
TEST(InfoPlistStrings, TheFileReadersRefuseWhatTheParserCannotTake) {
    const std::map<std::string, std::string> strings{{"CFBundleIdentifier", "com.example.game"}};
    const std::vector<std::pair<std::string, std::string>> rows{
        {"60,000 levels behind a document type's subset",
         test::deepXMLPropertyListBehindASubset(60'000, strings)},
        {"shared arrays, 2^41 nodes", test::sharedBinaryPropertyList(40, strings)},
    };
    for (const auto& [label, content] : rows) {
        SCOPED_TRACE(label);
        ASSERT_LE(content.size(), hostkit::maxInfoPlistBytes);
        test::Sandbox sandbox;
        sandbox.write("Game.app/Contents/Info.plist", content);
        EXPECT_EQ(hostkit::readInfoPlistStrings((sandbox / "Game.app").string()), std::nullopt);
        const int bundle = ::open((sandbox / "Game.app").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(bundle, 0);
        EXPECT_EQ(hostkit::readInfoPlistStringsAt(bundle), std::nullopt);
        ::close(bundle);
    }
}

}  // namespace
}  // namespace tolvane
