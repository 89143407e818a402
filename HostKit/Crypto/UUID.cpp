/*
 * Makes, reads and prints 16-byte identifiers. Random ones are filled by the secure generator and
 * then have six bits fixed. Parsing checks the hyphen layout and leaves the digits to the hex
 * decoder.
 */
#include "HostKit/Crypto/UUID.hpp"

#include <algorithm>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SecureRandom.hpp"

namespace tolvane {

namespace {

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// 8-4-4-4-12 groups of the 32 digits.
std::string hyphenated(std::string digits) {
    // Ascending order matters: each position counts the hyphens already inserted before it.
    for (const std::size_t at : {8, 13, 18, 23}) digits.insert(at, 1, '-');
    return digits;
}

}  // namespace

UUID UUID::random() {
    UUID id;
    SecureRandom::fill(id.bytes.data(), id.bytes.size());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 10xx
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Refuses a hyphen among the digits as well as a digit in a hyphen's place, so exactly 32
        // characters, two per byte, reach the decoder.
        if (isHyphenPosition(i) != (text[i] == '-')) return std::nullopt;
        if (!isHyphenPosition(i)) digits.push_back(text[i]);
    }
    const std::optional<std::vector<std::uint8_t>> decoded = Hex::decode(digits);
    if (!decoded) return std::nullopt;
    UUID id;
    std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
    return id;
}

std::string UUID::string() const { return hyphenated(Hex::lower(bytes)); }
std::string UUID::uppercaseString() const { return hyphenated(Hex::upper(bytes)); }

}  // namespace tolvane
