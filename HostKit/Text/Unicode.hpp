#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Unicode services over UTF-8 text held in std::string. Text that is not
// well-formed UTF-8 is read as if each ill-formed sequence were U+FFFD, so no
// function here fails on bad bytes; callers that must refuse them ask
// isValidUTF8 first. Every function is pure and safe from any thread.
struct Unicode final {
    Unicode() = delete;

    // Unicode general categories, named by their two-letter abbreviations.
    enum class GeneralCategory {
        Cn,
        Lu,
        Ll,
        Lt,
        Lm,
        Lo,
        Mn,
        Me,
        Mc,
        Nd,
        Nl,
        No,
        Zs,
        Zl,
        Zp,
        Cc,
        Cf,
        Co,
        Cs,
        Pd,
        Ps,
        Pe,
        Pc,
        Po,
        Sm,
        Sc,
        Sk,
        So,
        Pi,
        Pf
    };

    static constexpr char32_t replacementCharacter = 0xFFFD;

    // Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
    static bool isValidUTF8(std::string_view text);
    // The text with each ill-formed sequence replaced by U+FFFD.
    static std::string sanitizedUTF8(std::string_view text);

    static std::vector<char32_t> scalars(std::string_view text);
    static std::size_t scalarCount(std::string_view text);
    // The first `count` scalars (all of them when there are fewer).
    static std::string scalarPrefix(std::string_view text, std::size_t count);
    static void appendUTF8(std::string& out, char32_t scalar);

    static GeneralCategory generalCategory(char32_t scalar);
    static bool isWhiteSpace(char32_t scalar);        // property White_Space
    static bool isDefaultIgnorable(char32_t scalar);  // property Default_Ignorable_Code_Point
    // U+000A to U+000D, U+0085, U+2028 and U+2029.
    static bool isNewline(char32_t scalar);
    // U+0009 and every scalar of category Zs.
    static bool isSpaceOrTab(char32_t scalar);

    // Trims scalars that satisfy `drop` from both ends.
    static std::string trimmed(std::string_view text, bool (*drop)(char32_t));
    // Trims spaces, tabs and line breaks (exactly the White_Space scalars).
    static std::string trimmingWhiteSpace(std::string_view text);
    // Trims U+0009 and Zs only; line breaks stay.
    static std::string trimmingSpacesAndTabs(std::string_view text);

    // User-perceived characters (extended grapheme clusters).
    static std::vector<std::string> graphemes(std::string_view text);
    static std::size_t graphemeCount(std::string_view text);
    // The first `count` grapheme clusters (all of them when there are fewer).
    static std::string graphemePrefix(std::string_view text, std::size_t count);

    // Full, locale-independent case mapping (so "ß" upper-cases to "SS").
    static std::string uppercased(std::string_view text);
    static std::string lowercased(std::string_view text);

    // Canonical composition (NFC).
    static std::string nfc(std::string_view text);
    // Equal after canonical normalisation: "é" precomposed equals "e" + U+0301.
    static bool canonicallyEquivalent(std::string_view a, std::string_view b);
};

}  // namespace tolvane
