/*
 * Compares byte runs through OpenSSL's CRYPTO_memcmp, with the text overload viewing its
 * characters as bytes and sharing the same path.
 */
#include "HostKit/Crypto/ConstantTime.hpp"

#include <openssl/crypto.h>

namespace tolvane {

bool ConstantTime::equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Empty spans may carry null pointers, so they are settled before the call.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTime::equals(std::string_view a, std::string_view b) {
    return equals(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace tolvane
