#include "HostKit/Crypto/Base64.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tolvane {

namespace {

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Base64::encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    if (bytes.empty()) return out;
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL and takes
    // an int length: encode in slices of 3 * 2^20 bytes so any size works.
    // Each slice is encoded straight into its place in `out`, one byte longer
    // for the last NUL (the next slice writes over the others): no buffer of
    // a slice's size (4 MiB) for a 32-byte digest.
    constexpr std::size_t slice = 3u << 20;
    out.resize((bytes.size() + 2) / 3 * 4 + 1);
    std::size_t at = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += slice) {
        const auto n = std::min(slice, bytes.size() - offset);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                            bytes.data() + offset, static_cast<int>(n));
        if (written < 0) throw std::runtime_error("EVP_EncodeBlock failed");
        at += static_cast<std::size_t>(written);
    }
    out.resize(at);
    return out;
}

std::string Base64::encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (text.empty()) return out;
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const auto body = text.substr(0, text.size() - padding);
    for (const char c : body) {
        if (valueOf(c) < 0) return std::nullopt;
    }
    // Non-canonical encodings (stray bits in the last character) are refused so that one byte
    // string has exactly one accepted text.
    if (padding == 1 && (valueOf(body.back()) & 0x03) != 0) return std::nullopt;
    if (padding == 2 && (valueOf(body.back()) & 0x0F) != 0) return std::nullopt;

    // Validated above, so EVP_DecodeBlock sees only alphabet characters and padding; it counts
    // padding as zero bytes, which are cut off afterwards. Slices of 4 * 2^20 characters keep
    // its int length in range.
    constexpr std::size_t slice = 4u << 20;
    out.reserve(text.size() / 4 * 3);
    std::vector<std::uint8_t> buffer(slice / 4 * 3);
    for (std::size_t offset = 0; offset < text.size(); offset += slice) {
        const auto n = std::min(slice, text.size() - offset);
        const int written = EVP_DecodeBlock(
            buffer.data(), reinterpret_cast<const unsigned char*>(text.data() + offset),
            static_cast<int>(n));
        if (written < 0) return std::nullopt;
        out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    }
    out.resize(out.size() - padding);
    return out;
}

}  // namespace tolvane
