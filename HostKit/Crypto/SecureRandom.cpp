/*
 * Fills buffers with random bytes from OpenSSL, throwing if the generator fails, so a normal
 * return means the whole buffer was filled.
 */
#include "HostKit/Crypto/SecureRandom.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tolvane {

void SecureRandom::fill(void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        // RAND_bytes takes an int length, so larger requests are split.
        const auto n = std::min<std::size_t>(size, INT_MAX);
        if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
        p += n;
        size -= n;
    }
}

std::vector<std::uint8_t> SecureRandom::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    fill(out.data(), out.size());
    return out;
}

}  // namespace tolvane
