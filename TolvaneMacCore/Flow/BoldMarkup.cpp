/*
 * Splits a label at each "**" and uses the position of a part to tell bold from plain: parts with
 * an odd index lie between two markers.
 */
#include "TolvaneMacCore/Flow/BoldMarkup.hpp"

namespace tolvane {

std::vector<BoldMarkup::Piece> BoldMarkup::parse(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {};
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text->find("**", from);
        if (at == std::string::npos) {
            parts.push_back(text->substr(from));
            break;
        }
        parts.push_back(text->substr(from, at - from));
        from = at + 2;
    }
    // An even number of parts means an odd number of markers. "a**b" gives two parts and comes
    // back whole, marker included, from `plain` too; "a**b**c" gives three, with "b" bold.
    if (parts.size() % 2 == 0) return {Piece{*text, false}};
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Skipped only after the parity check, since empty parts, as in "**a**", still count for
        // the index.
        if (parts[i].empty()) continue;
        pieces.push_back(Piece{parts[i], i % 2 == 1});
    }
    return pieces;
}

std::string BoldMarkup::plain(const std::optional<std::string>& text) {
    std::string out;
    for (const auto& piece : parse(text)) out += piece.text;
    return out;
}

}  // namespace tolvane
