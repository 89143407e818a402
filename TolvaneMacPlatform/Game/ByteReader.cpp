/*
 * Reads fixed-width numbers and byte runs in sequence from a buffer it owns. Each read checks the
 * remaining length before `offset` moves, so a failed read leaves the cursor where it was and
 * remaining() cannot wrap below zero.
 */
#include "TolvaneMacPlatform/Game/ByteReader.hpp"

#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

namespace {
[[noreturn]] void truncated() {
    throw GameError(GameErrorCode::archiveInvalid, "a header is truncated");
}
}  // namespace

std::uint64_t ByteReader::littleEndian(int width) {
    if (remaining() < static_cast<std::size_t>(width)) truncated();
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // The first byte is the lowest: 34 12 read as two bytes gives 0x1234.
        value |= static_cast<std::uint64_t>(bytes[offset + static_cast<std::size_t>(i)]) << (8 * i);
    }
    offset += static_cast<std::size_t>(width);
    return value;
}

std::uint8_t ByteReader::u8() { return static_cast<std::uint8_t>(littleEndian(1)); }
std::uint16_t ByteReader::u16() { return static_cast<std::uint16_t>(littleEndian(2)); }
std::uint32_t ByteReader::u32() { return static_cast<std::uint32_t>(littleEndian(4)); }
std::uint64_t ByteReader::u64() { return littleEndian(8); }

std::vector<std::uint8_t> ByteReader::take(std::ptrdiff_t count) {
    // The sign is tested first, because a negative count cast to size_t would become a huge
    // number.
    if (count < 0 || remaining() < static_cast<std::size_t>(count)) truncated();
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    std::vector<std::uint8_t> out(first, first + count);
    offset += static_cast<std::size_t>(count);
    return out;
}

}  // namespace tolvane
