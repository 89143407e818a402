#include "TolvaneCore/Enrollment/AccessCode.hpp"

#include <set>
#include <vector>

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {
namespace {

bool isTokenCharacter(std::string_view character) {
    if (character.size() != 1) return false;  // a mark combined onto it, or not ASCII
    const char c = character.front();
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool AccessCode::inAlphabet(std::string_view character) {
    // Function-local static: built once, thread-safely, on first use.
    static const std::set<std::string, std::less<>> alphabetSet = [] {
        std::set<std::string, std::less<>> characters;
        for (const char c : alphabet) characters.emplace(1, c);
        return characters;
    }();
    return alphabetSet.find(character) != alphabetSet.end();
}

std::optional<std::string> AccessCode::mapCharacter(std::string_view character) {
    const std::string upper = Unicode::uppercased(character);
    if (Unicode::graphemeCount(upper) != 1) return std::nullopt;  // "ß" gives "SS"
    // Compared in composed form, so U+212A KELVIN SIGN counts as "K"; the
    // alphabet's own character is returned, never the look-alike.
    const std::string composed = Unicode::nfc(upper);
    if (composed == "I" || composed == "L") return "1";
    if (composed == "O") return "0";
    if (inAlphabet(composed)) return composed;
    return std::nullopt;
}

std::optional<std::string> AccessCode::normalize(std::string_view text) {
    std::string code;
    int count = 0;
    for (const std::string& character : Unicode::graphemes(text)) {
        if (character == " " || character == "-" || character == "\t") continue;
        const std::optional<std::string> mapped = mapCharacter(character);
        if (!mapped) return std::nullopt;
        code += *mapped;
        if (++count > length) return std::nullopt;
    }
    if (count != length) return std::nullopt;
    return code;
}

std::string AccessCode::cleanInput(std::string_view text) {
    if (auto code = normalize(text)) return *code;

    const std::vector<std::string> characters = Unicode::graphemes(text);
    std::vector<std::string> tokens(1);
    for (const std::string& character : characters) {
        if (isTokenCharacter(character)) {
            tokens.back() += character;
        } else {
            tokens.emplace_back();
        }
    }
    // A pasted sentence usually ends with the code, so the last token wins.
    for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
        if (auto code = normalize(*token)) return *code;
    }

    std::string kept;
    int count = 0;
    for (const std::string& character : characters) {
        if (count == length) break;
        if (const auto mapped = mapCharacter(character)) {
            kept += *mapped;
            ++count;
        }
    }
    return kept;
}

}  // namespace tolvane
