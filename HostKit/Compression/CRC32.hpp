#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane {

// The running state of the standard CRC-32 (reflected polynomial 0xEDB88320,
// as ZIP uses). Start at 0xFFFFFFFF; the checksum is the state inverted.
struct CRC32 {
    std::uint32_t state = 0xFFFFFFFF;

    void update(const std::uint8_t* bytes, std::size_t count);
    std::uint32_t value() const { return ~state; }
};

}  // namespace tolvane
