#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// "**" toggles between plain and bold text in checkbox labels. Markers never
// nest, and an unmatched marker makes the whole text one plain piece.
struct BoldMarkup final {
    BoldMarkup() = delete;

    struct Piece {
        std::string text;
        bool bold = false;
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    static std::vector<Piece> parse(const std::optional<std::string>& text);
    // The pieces' texts joined: the label without its markers.
    static std::string plain(const std::optional<std::string>& text);
};

}  // namespace tolvane
