#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Byte rules for the ASCII parts of wire text (schemes, host names, ids).
// Bytes outside A-Z pass through unchanged, so UTF-8 text stays well-formed.
struct ASCII final {
    ASCII() = delete;

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static char lowercased(char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    static std::string lowercased(std::string_view text);
};

}  // namespace tolvane
