/*
 * Checks the text helpers that work on UTF-8 strings: validation and repair, splitting into
 * scalars and graphemes, character properties, trimming, case mapping and normalization. Expected
 * values are mostly written as raw bytes or escapes, so that composed and decomposed forms cannot
 * be confused in the source. The last test covers foldedNameKey, which gives names differing in
 * case or composition the same key.
 */
#include "HostKit/Text/Unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostKit/Text/FoldedName.hpp"

namespace tolvane {
namespace {

TEST(Unicode, ValidatesAndRepairsUTF8) {
    struct Row {
        std::string bytes;
        bool valid;
        std::string sanitized;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Each maximal invalid prefix becomes one U+FFFD. In E0 80 AF the second byte may not follow
    // E0, so all three bytes are replaced singly, while E2 82 is a proper start and counts once.
    // The string holding a NUL is built with an explicit length, because the literal would
    // otherwise end at that byte.
    const std::vector<Row> rows = {
        {"", true, ""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xC3", false, fffd},                           // truncated
        {"\xC0\xAF", false, fffd + fffd},                // overlong lead, then a stray continuation
        {"\xE0\x80\xAF", false, fffd + fffd + fffd},
        {"\xED\xA0\x80", false, fffd + fffd + fffd},  // surrogate U+D800
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"\xE2\x82x", false, fffd + "x"},  // maximal prefix gives one U+FFFD
        {"\x80", false, fffd},
        {"\xFF", false, fffd},
    };
    for (const Row& row : rows) {
        // Printed through gtest, so that invalid bytes show up escaped in the trace.
        SCOPED_TRACE(testing::PrintToString(row.bytes));
        EXPECT_EQ(Unicode::isValidUTF8(row.bytes), row.valid);
        EXPECT_EQ(Unicode::sanitizedUTF8(row.bytes), row.sanitized);
    }
}

TEST(Unicode, ScalarsAndGraphemes) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
    const std::string text = "e\xCC\x81" + family + "\r\nx";
    EXPECT_EQ(Unicode::scalars("e\xCC\x81"), (std::vector<char32_t>{U'e', 0x301}));
    // The accented e has 2 scalars, the family 5 (three people and two joiners), CR LF 2 and x 1,
    // so 10 in all.
    EXPECT_EQ(Unicode::scalarCount(text), 2u + 5u + 2u + 1u);
    // The same text has 4 graphemes, since the accent, the joined family and CR LF each stay in
    // one cluster.
    EXPECT_EQ(Unicode::graphemeCount(text), 4u);
    EXPECT_EQ(Unicode::graphemes(text),
              (std::vector<std::string>{"e\xCC\x81", family, "\r\n", "x"}));
    EXPECT_EQ(Unicode::graphemePrefix(text, 2), "e\xCC\x81" + family);
    // A count beyond the 4 graphemes returns the whole text.
    EXPECT_EQ(Unicode::graphemePrefix(text, 9), text);
    EXPECT_EQ(Unicode::graphemePrefix(text, 0), "");
    // Cutting by scalars may split a cluster: the accent is lost here, whereas graphemePrefix
    // would keep it.
    EXPECT_EQ(Unicode::scalarPrefix(text, 1), "e");
    EXPECT_EQ(Unicode::scalarPrefix("ab", 5), "ab");
    EXPECT_EQ(Unicode::graphemeCount(""), 0u);
    EXPECT_EQ(Unicode::graphemeCount("a\xFF"), 2u);  // a bad byte counts as one U+FFFD

    std::string encoded;
    // The last value is a surrogate, which has no UTF-8 form, so U+FFFD is appended in its place.
    for (const char32_t scalar :
         {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}}) {
        Unicode::appendUTF8(encoded, scalar);
    }
    EXPECT_EQ(encoded, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Unicode, CategoriesAndProperties) {
    using C = Unicode::GeneralCategory;
    struct Row {
        char32_t scalar;
        C category;
        bool whiteSpace;
        bool defaultIgnorable;
        bool newline;
        bool spaceOrTab;
    };
    // The properties are independent of how a character looks. The zero width space U+200B is
    // ignorable but not white space, and the blank Braille pattern U+2800 is a symbol with neither
    // property. The no-break space and U+3000 count as spaces, and U+0085, U+2028 and U+2029 as
    // newlines.
    const std::vector<Row> rows = {
        {U'A', C::Lu, false, false, false, false},   {U'a', C::Ll, false, false, false, false},
        {0x09, C::Cc, true, false, false, true},     {0x0A, C::Cc, true, false, true, false},
        {0x0D, C::Cc, true, false, true, false},     {0x85, C::Cc, true, false, true, false},
        {0x20, C::Zs, true, false, false, true},     {0xA0, C::Zs, true, false, false, true},
        {0x3000, C::Zs, true, false, false, true},   {0x2028, C::Zl, true, false, true, false},
        {0x2029, C::Zp, true, false, true, false},   {0x200B, C::Cf, false, true, false, false},
        {0xAD, C::Cf, false, true, false, false},    {0x034F, C::Mn, false, true, false, false},
        {0x2800, C::So, false, false, false, false}, {0x0301, C::Mn, false, false, false, false},
        {0xE000, C::Co, false, false, false, false}, {0x0378, C::Cn, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<unsigned>(row.scalar));
        EXPECT_EQ(Unicode::generalCategory(row.scalar), row.category);
        EXPECT_EQ(Unicode::isWhiteSpace(row.scalar), row.whiteSpace);
        EXPECT_EQ(Unicode::isDefaultIgnorable(row.scalar), row.defaultIgnorable);
        EXPECT_EQ(Unicode::isNewline(row.scalar), row.newline);
        EXPECT_EQ(Unicode::isSpaceOrTab(row.scalar), row.spaceOrTab);
    }
}

TEST(Unicode, Trimming) {
    // Only the ends are trimmed; the space between a and b stays.
    EXPECT_EQ(Unicode::trimmingWhiteSpace(" \t\r\n\u3000a b\u2029\u0085"), "a b");
    EXPECT_EQ(Unicode::trimmingWhiteSpace(" \n\t"), "");
    // Newlines are not trimmed here: the last space goes, and the newline before it stops the
    // trimming.
    EXPECT_EQ(Unicode::trimmingSpacesAndTabs("\t\u00a07\n "), "7\n");
    EXPECT_EQ(Unicode::trimmingSpacesAndTabs("\u200b7"),
              "\u200b7");  // format characters are not spaces
}

TEST(Unicode, CaseMappingAndEquivalence) {
    // Upper-casing can change the number of letters, as sharp s becomes SS. Plain i and dotless i
    // both become I.
    EXPECT_EQ(Unicode::uppercased("stra\u00dfe i\u0131"), "STRASSE II");
    EXPECT_EQ(Unicode::uppercased("\u00e9"), "\u00c9");
    EXPECT_EQ(Unicode::lowercased("TRUE \u00c9"), "true \u00e9");
    EXPECT_EQ(Unicode::nfc("e\u0301"), "\u00e9");
    // A precomposed character can change under NFC too: this sign is replaced by the letter A with
    // ring.
    EXPECT_EQ(Unicode::nfc("\u212b"), "\u00c5");  // ANGSTROM SIGN
    EXPECT_TRUE(Unicode::canonicallyEquivalent("\u00e9", "e\u0301"));
    EXPECT_TRUE(Unicode::canonicallyEquivalent("K", "\u212a"));
    // Compatibility forms are not canonical: full-width 1 is not 1.
    EXPECT_FALSE(Unicode::canonicallyEquivalent("1", "\uff11"));
    EXPECT_FALSE(Unicode::canonicallyEquivalent("a", "b"));
}

TEST(FoldedName, AsciiAndOtherNamesFoldAlike) {
    // ASCII names take a shortcut past ICU; their keys must be what the full
    // folding gives, also beside non-ASCII names that fold to them.
    const std::vector<std::pair<std::string, std::string>> same = {
        {"Game.APP", "game.app"},
        {"Contents/MacOS", "contents/macos"},
        {"Caf\xC3\xA9", "CAFE\xCC\x81"},  // precomposed and decomposed e-acute
        {"\xC3\x89T\xC3\x89", "e\xCC\x81t\xC3\xA9"},
    };
    for (const auto& [a, b] : same)
        EXPECT_EQ(hostkit::foldedNameKey(a), hostkit::foldedNameKey(b)) << a << " / " << b;
    // Pins the key itself: letters are lowered, while digits, underscore and dot pass through.
    EXPECT_EQ(hostkit::foldedNameKey("Data_01.PAK"), "data_01.pak");
    // Folding evens out case and composition but keeps accents, so these remain different names.
    EXPECT_NE(hostkit::foldedNameKey("cafe"), hostkit::foldedNameKey("caf\xC3\xA9"));
}

}  // namespace
}  // namespace tolvane
