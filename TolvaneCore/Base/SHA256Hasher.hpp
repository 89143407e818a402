#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "HostKit/Crypto/SHA256.hpp"

namespace tolvane {

// Incremental SHA-256 for upload parts, whole recordings and downloads. A value: copies hash
// on independently. Digests are raw bytes; callers render hex or base64 as their format asks.
struct SHA256Hasher final {
    using Digest = std::array<std::uint8_t, 32>;

    void update(std::span<const std::uint8_t> bytes) { hasher.update(bytes); }
    void update(std::string_view bytes) { hasher.update(bytes); }
    void update(const void* data, std::size_t size) { hasher.update(data, size); }

    // The digest of all input so far; the hasher keeps accepting input.
    Digest finalize() const { return hasher.finalize(); }

    static Digest hash(std::span<const std::uint8_t> bytes) { return SHA256::digest(bytes); }
    static Digest hash(std::string_view bytes) { return SHA256::digest(bytes); }

private:
    SHA256 hasher;
};

}  // namespace tolvane
