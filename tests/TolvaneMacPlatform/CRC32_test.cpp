/*
 * Checks that CRC32 gives the same value however its input is divided between two update calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "TolvaneMacPlatform/Game/CRC32.hpp"

namespace tolvane {
namespace {

// split must not exceed text.size(), or the second length wraps; at 0 or the full size one update
// is empty.
std::uint32_t crcOf(const std::string& text, std::size_t split) {
    CRC32 crc;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    crc.update(bytes, split);
    crc.update(bytes + split, text.size() - split);
    return crc.value();
}

TEST(CRC32, MatchesTheStandardCheckValuesInAnySplit) {
    EXPECT_EQ(CRC32{}.value(), 0u);
    const std::string check = "123456789";
    for (std::size_t split = 0; split <= check.size(); ++split) EXPECT_EQ(crcOf(check, split), 0xCBF43926u);
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog", 10), 0x414FA339u);
}

}  // namespace
}  // namespace tolvane
