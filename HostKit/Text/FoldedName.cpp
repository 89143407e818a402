#include "HostKit/Text/FoldedName.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

namespace tolvane::hostkit {

bool isControlOrFormatScalar(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

std::string foldedNameKey(std::string_view utf8) {
    // ASCII text is its own decomposition and lower-cases letter by letter:
    // most names of a game's files take this way and never reach ICU (whose
    // normalization data would cost a 10,000-file archive a megabyte).
    if (std::all_of(utf8.begin(), utf8.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) throw std::runtime_error("NFD is not available");
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("NFD failed");
    decomposed.toLower(icu::Locale::getRoot());
    std::string out;
    decomposed.toUTF8String(out);
    return out;
}

}  // namespace tolvane::hostkit
