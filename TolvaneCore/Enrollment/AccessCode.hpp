#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The six-character access code a participant types to join. Characters are
// user-perceived characters (grapheme clusters) compared by canonical
// equivalence.
struct AccessCode final {
    AccessCode() = delete;

    // Digits and upper-case Latin letters without I, L, O and U, which are
    // too easily read as 1, 1, 0 and V.
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    static constexpr int length = 6;
    // Upper bound that the entry field puts on typed text; not applied here.
    static constexpr int maxInputLength = 64;

    // The alphabet character that stands for one typed character: upper-cased,
    // with I and L read as 1 and O as 0; none for anything else.
    static std::optional<std::string> mapCharacter(std::string_view character);

    // The canonical code that a text spells, skipping spaces, hyphens and
    // tabs; none unless exactly six characters map into the alphabet.
    static std::optional<std::string> normalize(std::string_view text);

    // What the entry field holds after an edit: the code of the whole text,
    // else the code of the last token that is one, else the first six
    // characters that map into the alphabet.
    static std::string cleanInput(std::string_view text);

private:
    static bool inAlphabet(std::string_view character);
};

}  // namespace tolvane
