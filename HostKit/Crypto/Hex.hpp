#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Base-16 text of bytes: the one encoder, decoder and digit test of the tree.
struct Hex final {
    Hex() = delete;

    // Two lower-case digits per byte, high nibble first.
    static std::string lower(std::span<const std::uint8_t> bytes);
    // Two upper-case digits per byte, high nibble first.
    static std::string upper(std::span<const std::uint8_t> bytes);
    // The bytes of an even number of digits of either case; absent for an odd
    // length or any other character.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

    // The value 0 to 15 of one digit of either case; -1 for any other character.
    static int digitValue(char c);
    static bool isDigit(char c) { return digitValue(c) >= 0; }
    static bool isLowerDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
    // Exactly 64 lower-case digits: how a SHA-256 digest is written everywhere
    // (offers, stored records, file names).
    static bool isLowerHex64(std::string_view text);
};

}  // namespace tolvane
