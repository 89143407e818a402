#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

// Bytes from the operating system's cryptographically secure generator. Throws
// std::runtime_error when the generator cannot deliver (it never returns weak bytes).
struct SecureRandom final {
    SecureRandom() = delete;

    static void fill(void* data, std::size_t size);
    static std::vector<std::uint8_t> bytes(std::size_t count);
};

}  // namespace tolvane
