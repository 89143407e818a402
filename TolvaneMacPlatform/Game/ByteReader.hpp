#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvane {

// A little-endian cursor over archive record bytes. Every read is bounds
// checked; running past the end throws "a header is truncated".
struct ByteReader {
    explicit ByteReader(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // A copy of the next `count` bytes; a negative count is truncation too.
    std::vector<std::uint8_t> take(std::ptrdiff_t count);

    std::size_t remaining() const { return bytes.size() - offset; }

    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;

private:
    std::uint64_t littleEndian(int width);
};

}  // namespace tolvane
