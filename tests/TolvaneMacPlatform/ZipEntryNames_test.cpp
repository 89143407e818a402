/*
 * Checks which entry names and which trees of entries ZipArchive accepts, and the reason it gives
 * when it refuses one. Table rows go through validateName as raw bytes; the tree rows then turn
 * checked names into ZipEntry values and hand them to validateTree with the bundle path split into
 * segments. The tables expect a GameError whose code is unsafePath for a name and archiveInvalid
 * for a tree, with the reason text telling the faults apart. Two further tests pin the deepest
 * accepted name and the largest accepted tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

namespace tolvane {
namespace {

// Copies by iterator, so an embedded zero byte survives and the bytes above 0x7F arrive as
// unsigned values: the char \xC3 becomes 0xC3.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// path and isDirectory are compared only when reason is empty, so refused rows leave them at their
// defaults.
struct NameRow {
    std::string name;
    std::string reason;  // empty: accepted
    std::string path = {};
    bool isDirectory = false;
};

// Some names break more than one rule, and the expected reason shows which check comes first.
// ..\..\x is refused for its backslash before its segments matter, and /a is called absolute
// although a split at the slash would also give an empty first segment.
TEST(ZipEntryNames, NamesAreCheckedInOrder) {
    // One segment plus 32 more makes 33, in 1 + 2 * 32 = 65 bytes. That is well under the 240
    // bytes accepted below, so depth is the only limit this name breaks.
    const std::string segments33 = [] {
        std::string s = "a";
        for (int i = 0; i < 32; ++i) s += "/a";
        return s;
    }();
    // A hex escape swallows every hex digit after it, so a literal with a b behind the escape is
    // split in two; \xAFb in one piece would be a single escape. The row with a zero byte passes
    // its length, because the constructor taking only a pointer would stop at that zero.
    const std::vector<NameRow> rows{
        {"Game.app/Contents/Info.plist", "", "Game.app/Contents/Info.plist"},
        {"a/", "", "a", true},
        {std::string(240, 'x'), "", std::string(240, 'x')},
        {"...", "", "..."},
        {"Jogo/a\xC3\xA7\xC3\xA3o", "", "Jogo/a\xC3\xA7\xC3\xA3o"},
        {"", "an entry name has an unusable length"},
        {std::string(241, 'x'), "an entry name has an unusable length"},
        {"a\xC0\xAF"
         "b",
         "an entry name is not valid text"},                       // overlong "/"
        {"a\xED\xA0\x80", "an entry name is not valid text"},      // surrogate
        {"a\xF4\x90\x80\x80", "an entry name is not valid text"},  // above U+10FFFF
        {"a\xC3", "an entry name is not valid text"},              // cut short
        {std::string("a\0b", 3), "an entry name is not valid text"},
        {"a\x01"
         "b",
         "an entry name contains a control character"},
        {"a\xE2\x80\x8B"
         "b",
         "an entry name contains a control character"},  // U+200B, Cf
        {"a\xE2\x80\xA8"
         "b",
         "an entry name contains a control character"},  // U+2028, Zl
        {"a\xE2\x80\xA9"
         "b",
         "an entry name contains a control character"},  // U+2029, Zp
        {"a:b", "an entry name contains a forbidden character"},
        {"a\\b", "an entry name contains a forbidden character"},
        {"..\\..\\x", "an entry name contains a forbidden character"},
        {"/a", "an entry name is absolute"},
        {"/etc/passwd", "an entry name is absolute"},
        {segments33, "an entry is nested too deeply"},
        {"a//b", "an entry name has an unusable segment"},
        {"a/./b", "an entry name has an unusable segment"},
        {"Game.app/../../etc/passwd", "an entry name has an unusable segment"},
        {"..", "an entry name has an unusable segment"},
        {"a//", "an entry name has an unusable segment"},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.reason.empty()) {
            const ZipName name = ZipArchive::validateName(bytesOf(row.name));
            EXPECT_EQ(name.path, row.path);
            EXPECT_EQ(name.isDirectory, row.isDirectory);
            continue;
        }
        try {
            ZipArchive::validateName(bytesOf(row.name));
            // Reached only when validateName returns. The macro records a failure without
            // throwing, so the catch is not entered and the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const GameError& e) {
            EXPECT_EQ(e.code, GameErrorCode::unsafePath);
            EXPECT_EQ(e.reason, row.reason);
        }
    }
}

// Pairs with the 33-segment row above: 1 + 31 = 32 segments must pass, so moving the limit either
// way breaks one of the two tests.
TEST(ZipEntryNames, ThirtyTwoSegmentsAreTheDeepestName) {
    std::string name = "a";
    for (int i = 0; i < 31; ++i) name += "/a";
    EXPECT_EQ(ZipArchive::validateName(bytesOf(name)).segments.size(), 32u);
}

// Goes through validateName so that the trailing slash becomes the flag: "Game.app/" gives the
// path "Game.app" with isDirectory true. Throws GameError if the name itself is refused.
ZipEntry entryNamed(const std::string& name) {
    const ZipName checked = ZipArchive::validateName(bytesOf(name));
    ZipEntry entry;
    entry.path = checked.path;
    entry.isDirectory = checked.isDirectory;
    return entry;
}

// names keeps archive order, which decides the fault that is reported. bundle holds the
// application path as segments, so Tools/Game.app is two strings.
struct TreeRow {
    std::string label;
    std::vector<std::string> names;
    std::vector<std::string> bundle;
    std::string reason;  // empty: accepted
};

TEST(ZipEntryNames, TreeHoldsExactlyOneApplication) {
    const std::vector<std::string> game{"Game.app"};
    const std::vector<std::string> tools{"Tools", "Game.app"};
    // The two spellings differ in bytes (C3 A9 against 65 CC 81) but are canonically equivalent in
    // Unicode. Their row expects them to count as one folder, which a plain byte comparison would
    // miss.
    const std::string composed = "Game.app/R\xC3\xA9s/";     // "Rés" precomposed
    const std::string decomposed = "Game.app/Re\xCC\x81s/";  // "Rés" with a combining accent
    // The same clash can have two reasons, depending on order: X before X/y is a path that is both
    // file and directory, while X/y before X is a repeated or mixed name. A folder implied by a
    // path may be listed once later, but not twice. In the b, B, A/, a/ row the second entry is
    // the first fault; a check working in sorted order would meet the two folders first and give
    // another reason.
    const std::vector<TreeRow> rows{
        {"bundle and plist", {"Game.app/", "Game.app/Contents/Info.plist"}, game, ""},
        {"implied bundle",
         {"Game.app/Contents/Info.plist", "Game.app/Contents/MacOS/Game"},
         game,
         ""},
        {"parent folder of a two-segment bundle",
         {"Tools/", "Tools/Game.app/Contents/Info.plist"},
         tools,
         ""},
        {"sibling file",
         {"Game.app/", "readme.txt"},
         game,
         "the archive does not contain exactly one application"},
        {"second bundle",
         {"Game.app/x", "Other.app/x"},
         game,
         "the archive does not contain exactly one application"},
        {"parent as a file",
         {"Tools", "Tools/Game.app/x"},
         tools,
         "the archive does not contain exactly one application"},
        {"bundle as a file", {"Game.app"}, game, "the application is not a directory"},
        {"files differing in case",
         {"Game.app/A", "Game.app/a"},
         game,
         "the archive repeats a name or mixes a file and a directory"},
        {"duplicate file",
         {"Game.app/A", "Game.app/A"},
         game,
         "the archive repeats a name or mixes a file and a directory"},
        {"folders differing in case",
         {"Game.app/Res/", "Game.app/res/"},
         game,
         "the archive repeats a name"},
        {"folder listed twice",
         {"Game.app/Res/", "Game.app/Res/"},
         game,
         "the archive repeats a name"},
        {"one folder spelled two ways",
         {"Game.app/Res/a", "Game.app/res/b"},
         game,
         "the archive spells one folder two ways"},
        {"composed and decomposed folder",
         {composed + "a", decomposed + "b"},
         game,
         "the archive spells one folder two ways"},
        {"file then a path below it",
         {"Game.app/X", "Game.app/X/y"},
         game,
         "a path is both a file and a directory"},
        {"path below then the file",
         {"Game.app/X/y", "Game.app/X"},
         game,
         "the archive repeats a name or mixes a file and a directory"},
        {"folder entry after a file",
         {"Game.app/X", "Game.app/x/"},
         game,
         "a path is both a file and a directory"},
        {"no bundle", {"Tools/"}, tools, "the application is missing"},
        // Names met again after others in between, and several faults at
        // once: the first fault in entry order is the one reported.
        {"folder named again further on",
         {"Game.app/Res/a", "Game.app/Other/b", "Game.app/Res/c", "Game.app/Res/"},
         game,
         ""},
        {"folder spelled another way further on",
         {"Game.app/Res/a", "Game.app/Other/b", "Game.app/res/c"},
         game,
         "the archive spells one folder two ways"},
        {"path below a file further on",
         {"Game.app/X", "Game.app/Y/z", "Game.app/x/y"},
         game,
         "a path is both a file and a directory"},
        {"folder listed again further on",
         {"Game.app/Res/a", "Game.app/Res/", "Game.app/Other/", "Game.app/Res/"},
         game,
         "the archive repeats a name"},
        {"earlier fault on a later name",
         {"Game.app/b", "Game.app/B", "Game.app/A/", "Game.app/a/"},
         game,
         "the archive repeats a name or mixes a file and a directory"},
        {"repeated name before a sibling of the bundle",
         {"Game.app/A", "Game.app/a", "readme.txt"},
         game,
         "the archive repeats a name or mixes a file and a directory"},
        {"sibling of the bundle before a repeated name",
         {"readme.txt", "Game.app/A", "Game.app/a"},
         game,
         "the archive does not contain exactly one application"},
    };
    for (const TreeRow& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<ZipEntry> entries;
        // Built outside the try, so a name that validateName refuses ends the test as a failure
        // instead of passing for a refusal by validateTree.
        for (const std::string& name : row.names) entries.push_back(entryNamed(name));
        if (row.reason.empty()) {
            EXPECT_NO_THROW(ZipArchive::validateTree(entries, row.bundle));
            continue;
        }
        try {
            ZipArchive::validateTree(entries, row.bundle);
            ADD_FAILURE() << "accepted";
        } catch (const GameError& e) {
            EXPECT_EQ(e.code, GameErrorCode::archiveInvalid);
            EXPECT_EQ(e.reason, row.reason);
        }
    }
}

TEST(ZipEntryNames, TreeCountsFilesAndFoldersUpTo150000) {
    // The bundle folder and 149,999 files are 150,000 keys: the most allowed.
    std::vector<ZipEntry> entries{entryNamed("Game.app/")};
    // Room for the bundle folder and 150,000 files, one key more than is allowed; the last file is
    // taken off for the accepting half.
    entries.reserve(150'001);
    for (int i = 0; i < 150'000; ++i) {
        ZipEntry e;
        // The path is set directly, without validateName. The number makes each path distinct, so
        // no repeated name can be reported in place of the count.
        e.path = "Game.app/f" + std::to_string(i);
        entries.push_back(std::move(e));
    }
    // Must be a copy: pop_back destroys the element, and a reference to it would dangle when it is
    // pushed again.
    const ZipEntry last = entries.back();
    entries.pop_back();
    // A fatal assertion, because a refusal at exactly 150,000 keys would make the check at 150,001
    // meaningless.
    ASSERT_NO_THROW(ZipArchive::validateTree(entries, {"Game.app"}));
    entries.push_back(last);
    try {
        ZipArchive::validateTree(entries, {"Game.app"});
        ADD_FAILURE() << "accepted";
    } catch (const GameError& e) {
        EXPECT_EQ(e.reason, "the archive holds too many files and folders");
    }
}

}  // namespace
}  // namespace tolvane
