/*
 * Decodes, counts, cuts, classifies, trims, re-cases and normalises UTF-8 text that may be
 * ill-formed. Scalar work goes through one decoder, which puts U+FFFD in place of broken
 * sequences; grapheme, case and normalisation work makes a well-formed copy first and hands that
 * to ICU. Text given to ICU may not exceed INT32_MAX bytes, else std::length_error is thrown, and
 * ICU failures surface as std::runtime_error. Grapheme walks on one thread share one break
 * iterator, so a visitor must not start another walk from inside its callback.
 */
#include "HostKit/Text/Unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace tolvane {
namespace {

// Decodes one scalar at `i` and advances past it. An ill-formed sequence
// yields U+FFFD and advances past its maximal well-formed prefix (at least one
// byte), the replacement practice recommended by the Unicode standard.
char32_t decodeNext(std::string_view text, std::size_t& i, bool& wellFormed) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    int trailing = 0;
    char32_t scalar = 0;
    // The range allowed for the next trailing byte. Some leads narrow it for the first trailing
    // byte only; the loop widens it again afterwards.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong three-byte forms
        if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong four-byte forms
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        // Reached by stray trailing bytes (80-BF), by C0 and C1, which could only start overlong
        // forms, and by F5-FF, which lie past U+10FFFF. Only the lead is consumed.
        wellFormed = false;
        return Unicode::replacementCharacter;
    }
    for (int k = 0; k < trailing; ++k) {
        // The byte that does not fit is left unread and is decoded next as a lead of its own: E2
        // 82 41 gives one U+FFFD for the first two bytes, then "A".
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            wellFormed = false;
            return Unicode::replacementCharacter;
        }
        // Each trailing byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        scalar = (scalar << 6) | (byte(i++) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return scalar;
}

// Calls visit(scalar, start, end) with the byte range each scalar was read from, until it returns
// false. The range belongs to the source text: a lone FF is reported as U+FFFD with a range of one
// byte, although U+FFFD itself takes three.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    bool wellFormed = true;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t scalar = decodeNext(text, i, wellFormed);
        if (!visit(scalar, start, i)) return;
    }
}

// ICU indexes text with 32-bit offsets.
icu::StringPiece piece(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("text longer than 2 GiB");
    }
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Opening a break iterator loads its rules; one per thread is reused.
UBreakIterator* characterBreaks() {
    // If opening throws, the variable counts as uninitialised and the next call on this thread
    // tries again.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Opened with no text and the root locale; each walk attaches its own text.
        UBreakIterator* opened = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
        return std::unique_ptr<UBreakIterator, BreakIteratorClose>(opened);
    }();
    return iterator.get();
}

// Calls visit(begin, end) with the byte range of each grapheme cluster of
// well-formed text until it returns false.
template <typename Visit>
void forEachGrapheme(std::string_view wellFormed, Visit&& visit) {
    if (wellFormed.empty()) return;
    const icu::StringPiece bytes = piece(wellFormed);
    UErrorCode status = U_ZERO_ERROR;
    // A UText refers to the bytes without copying them, so they must outlive the walk. It also
    // makes the iterator report UTF-8 byte offsets instead of UTF-16 ones, which is why callers
    // can slice their string with them directly.
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, bytes.data(), bytes.length(), &status);
    UBreakIterator* iterator = characterBreaks();
    // ICU calls do nothing when the status already holds a failure, so the one check below covers
    // the opening as well.
    ubrk_setUText(iterator, &text, &status);
    if (U_FAILURE(status)) {
        utext_close(&text);
        throw std::runtime_error(u_errorName(status));
    }
    int32_t begin = ubrk_first(iterator);
    // Each boundary ends one cluster and begins the next: "e", U+0301, "x" (65 CC 81 78) is
    // visited as 0-3 and 3-4.
    for (int32_t end = ubrk_next(iterator); end != UBRK_DONE; end = ubrk_next(iterator)) {
        if (!visit(static_cast<std::size_t>(begin), static_cast<std::size_t>(end))) break;
        begin = end;
    }
    utext_close(&text);
}

std::string wellFormedCopy(std::string_view text) {
    return Unicode::isValidUTF8(text) ? std::string(text) : Unicode::sanitizedUTF8(text);
}

// ICU owns this shared instance, so the reference stays usable after the return and must not be
// deleted.
const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return *normalizer;
}

}  // namespace

bool Unicode::isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    bool wellFormed = true;
    while (i < text.size() && wellFormed) {
        // Plain ASCII skips the decoder.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        decodeNext(text, i, wellFormed);
    }
    return wellFormed;
}

std::string Unicode::sanitizedUTF8(std::string_view text) {
    std::string out;
    // A starting size, not a bound: a single FF byte grows to the three bytes EF BF BD.
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) {
        appendUTF8(out, scalar);
        return true;
    });
    return out;
}

std::vector<char32_t> Unicode::scalars(std::string_view text) {
    std::vector<char32_t> out;
    // A scalar takes at least one byte, so this is enough for the whole text and the vector does
    // not reallocate.
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) {
        out.push_back(scalar);
        return true;
    });
    return out;
}

// Agrees with the size of `scalars`, replacements included: E2 82 41 counts as 2.
std::size_t Unicode::scalarCount(std::string_view text) {
    std::size_t count = 0;
    forEachScalar(text, [&](char32_t, std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string Unicode::scalarPrefix(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) {
        // Tested before appending, so a count of 0 gives an empty string. A count beyond the end
        // gives the whole text with its broken sequences replaced.
        if (taken == count) return false;
        appendUTF8(out, scalar);
        ++taken;
        return true;
    });
    return out;
}

void Unicode::appendUTF8(std::string& out, char32_t scalar) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps `out`
    // well-formed if it was so before.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = replacementCharacter;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        // U+20AC, for example, splits into 0x2, 0x02 and 0x2C and is written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

Unicode::GeneralCategory Unicode::generalCategory(char32_t scalar) {
    switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(scalar)))) {
        case U_UPPERCASE_LETTER:
            return GeneralCategory::Lu;
        case U_LOWERCASE_LETTER:
            return GeneralCategory::Ll;
        case U_TITLECASE_LETTER:
            return GeneralCategory::Lt;
        case U_MODIFIER_LETTER:
            return GeneralCategory::Lm;
        case U_OTHER_LETTER:
            return GeneralCategory::Lo;
        case U_NON_SPACING_MARK:
            return GeneralCategory::Mn;
        case U_ENCLOSING_MARK:
            return GeneralCategory::Me;
        case U_COMBINING_SPACING_MARK:
            return GeneralCategory::Mc;
        case U_DECIMAL_DIGIT_NUMBER:
            return GeneralCategory::Nd;
        case U_LETTER_NUMBER:
            return GeneralCategory::Nl;
        case U_OTHER_NUMBER:
            return GeneralCategory::No;
        case U_SPACE_SEPARATOR:
            return GeneralCategory::Zs;
        case U_LINE_SEPARATOR:
            return GeneralCategory::Zl;
        case U_PARAGRAPH_SEPARATOR:
            return GeneralCategory::Zp;
        case U_CONTROL_CHAR:
            return GeneralCategory::Cc;
        case U_FORMAT_CHAR:
            return GeneralCategory::Cf;
        case U_PRIVATE_USE_CHAR:
            return GeneralCategory::Co;
        case U_SURROGATE:
            return GeneralCategory::Cs;
        case U_DASH_PUNCTUATION:
            return GeneralCategory::Pd;
        case U_START_PUNCTUATION:
            return GeneralCategory::Ps;
        case U_END_PUNCTUATION:
            return GeneralCategory::Pe;
        case U_CONNECTOR_PUNCTUATION:
            return GeneralCategory::Pc;
        case U_OTHER_PUNCTUATION:
            return GeneralCategory::Po;
        case U_MATH_SYMBOL:
            return GeneralCategory::Sm;
        case U_CURRENCY_SYMBOL:
            return GeneralCategory::Sc;
        case U_MODIFIER_SYMBOL:
            return GeneralCategory::Sk;
        case U_OTHER_SYMBOL:
            return GeneralCategory::So;
        case U_INITIAL_PUNCTUATION:
            return GeneralCategory::Pi;
        case U_FINAL_PUNCTUATION:
            return GeneralCategory::Pf;
        // Unassigned is the one ICU category without a case above.
        default:
            return GeneralCategory::Cn;
    }
}

// Uses the White_Space property, which also covers line breaks, unlike `isSpaceOrTab`.
bool Unicode::isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

// Takes in scalars that normally show nothing, such as U+00AD (soft hyphen) and U+200B (zero width
// space).
bool Unicode::isDefaultIgnorable(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) !=
           0;
}

// The range 0A-0D is LF, VT, FF and CR. The test sees one scalar at a time, so a CR LF pair counts
// as two newlines.
bool Unicode::isNewline(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
           scalar == 0x2029;
}

bool Unicode::isSpaceOrTab(char32_t scalar) {
    if (scalar == 0x09 || scalar == 0x20) return true;
    // The space is the only ASCII scalar in Zs, so the rest of ASCII is settled without ICU.
    // U+00A0 and U+3000 are accepted by the category test, line breaks are not.
    if (scalar < 0x80) return false;
    return generalCategory(scalar) == GeneralCategory::Zs;
}

// Finds the first and the last scalar that `drop` rejects in one forward pass and keeps everything
// between them, droppable scalars included: " a b " gives begin 1, end 4 and so "a b". Ill-formed
// bytes reach `drop` as U+FFFD.
std::string Unicode::trimmed(std::string_view text, bool (*drop)(char32_t)) {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    forEachScalar(text, [&](char32_t scalar, std::size_t from, std::size_t to) {
        if (!drop(scalar)) {
            if (begin == std::string_view::npos) begin = from;
            end = to;
        }
        return true;
    });
    // Still unset when the text is empty or every scalar was dropped.
    if (begin == std::string_view::npos) return {};
    // The offsets count bytes of the original text, so the cut has to come before the repair,
    // which can change lengths.
    return wellFormedCopy(text.substr(begin, end - begin));
}

std::string Unicode::trimmingWhiteSpace(std::string_view text) {
    return trimmed(text, &isWhiteSpace);
}

std::string Unicode::trimmingSpacesAndTabs(std::string_view text) {
    return trimmed(text, &isSpaceOrTab);
}

// The clusters are copies that join up to the repaired text, which differs from the input where
// that was ill-formed.
std::vector<std::string> Unicode::graphemes(std::string_view text) {
    const std::string wellFormed = wellFormedCopy(text);
    std::vector<std::string> out;
    forEachGrapheme(wellFormed, [&](std::size_t begin, std::size_t end) {
        out.emplace_back(wellFormed, begin, end - begin);
        return true;
    });
    return out;
}

std::size_t Unicode::graphemeCount(std::string_view text) {
    const std::string wellFormed = wellFormedCopy(text);
    std::size_t count = 0;
    forEachGrapheme(wellFormed, [&](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string Unicode::graphemePrefix(std::string_view text, std::size_t count) {
    std::string wellFormed = wellFormedCopy(text);
    // Needed because `taken` is raised before it is compared: a count of 0 would match no cluster
    // and return the whole text.
    if (count == 0) return {};
    std::size_t taken = 0;
    // Stays at the end when the text has fewer clusters than asked for, so nothing is cut.
    std::size_t cut = wellFormed.size();
    forEachGrapheme(wellFormed, [&](std::size_t, std::size_t end) {
        if (++taken == count) {
            cut = end;
            return false;
        }
        return true;
    });
    wellFormed.resize(cut);
    return wellFormed;
}

std::string Unicode::uppercased(std::string_view text) {
    const std::string wellFormed = wellFormedCopy(text);
    std::string out;
    // The size is only a capacity hint, as case mapping can change the length.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(wellFormed.size()));
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is ICU's root, so the result does not depend on the user's language: "i"
    // becomes "I" even under a Turkish locale. Mappings are full ones, so "ß" becomes "SS".
    icu::CaseMap::utf8ToUpper("", 0, piece(wellFormed), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return out;
}

std::string Unicode::lowercased(std::string_view text) {
    const std::string wellFormed = wellFormedCopy(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(wellFormed.size()));
    UErrorCode status = U_ZERO_ERROR;
    // Root locale rules as in `uppercased`. The length can change here too: U+0130 (two bytes)
    // becomes "i" and U+0307 (three bytes).
    icu::CaseMap::utf8ToLower("", 0, piece(wellFormed), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return out;
}

std::string Unicode::nfc(std::string_view text) {
    std::string wellFormed = wellFormedCopy(text);
    const icu::Normalizer2& normalizer = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    // Text already in NFC is returned without being rebuilt. A failed check is not an error yet;
    // it falls through to the full normalisation.
    if (normalizer.isNormalizedUTF8(piece(wellFormed), status) && U_SUCCESS(status))
        return wellFormed;
    // Cleared because the normaliser would do nothing on a status that still holds a failure.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(wellFormed.size()));
    normalizer.normalizeUTF8(0, piece(wellFormed), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return out;
}

bool Unicode::canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto ascii = [](std::string_view text) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        return true;
    };
    // ASCII text is its own normal form; it can still equal a non-ASCII text
    // (U+212A KELVIN SIGN normalises to "K"), so only two ASCII texts settle here.
    if (ascii(a) && ascii(b)) return false;
    // U+00E9 and "e" with U+0301 compare equal here. Both sides are repaired first, so different
    // broken bytes can match as well: FF and FE each become U+FFFD.
    return nfc(a) == nfc(b);
}

}  // namespace tolvane
