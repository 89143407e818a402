/*
 * Converts bytes to hex text and back. Both encoders share one helper and differ only in the digit
 * table, while decoding relies on the digit lookup to reject bad characters.
 */
#include "HostKit/Crypto/Hex.hpp"

#include <algorithm>

namespace tolvane {

namespace {

// The table is indexed by a nibble, so it must hold 16 characters in value order.
std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace

std::string Hex::lower(std::span<const std::uint8_t> bytes) {
    return encode(bytes, "0123456789abcdef");
}

std::string Hex::upper(std::span<const std::uint8_t> bytes) {
    return encode(bytes, "0123456789ABCDEF");
}

// Empty text decodes to an empty vector, not to an absent result.
std::optional<std::vector<std::uint8_t>> Hex::decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digitValue(text[i]);
        const int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "7f", high is 7 and low is 15, giving 112 + 15 = 127.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

int Hex::digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Hex::isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerDigit);
}

}  // namespace tolvane
