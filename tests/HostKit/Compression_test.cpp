/*
 * Checks the checksum and the raw deflate decoder that unpacking relies on, above all that the way
 * the data is cut into pieces does not change the result. inflateAll feeds a decoder chunk by
 * chunk through a small output window until its status is no longer "progressed", and the tests
 * compare the collected bytes and that last status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "HostKit/Compression/CRC32.hpp"
#include "HostKit/Compression/Inflater.hpp"
#include "tests/TolvaneMacPlatform/ZipTestArchive.hpp"

namespace tolvane {
namespace {

// Feeds the text in two pieces, so split must not exceed its size. At 0 or the full size one piece
// is empty, which update has to accept.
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
    for (std::size_t split = 0; split <= check.size(); ++split)
        EXPECT_EQ(crcOf(check, split), 0xCBF43926u);
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog", 10), 0x414FA339u);
}

// Drives the decoder the way the extractor does: fixed input chunks, a small output window.
struct Decoded {
    std::string bytes;
    Inflater::Status last = Inflater::Status::progressed;
};

Decoded inflateAll(const std::string& compressed, std::size_t chunk, std::size_t window) {
    Inflater inflater;
    Decoded out;
    std::vector<std::uint8_t> space(window);
    std::size_t offset = 0;
    // The cap ends the loop if the decoder keeps reporting progress without making any; last then
    // stays "progressed" and the test fails instead of hanging.
    for (int calls = 0; calls < 1'000'000; ++calls) {
        const std::size_t count = std::min(chunk, compressed.size() - offset);
        const auto step =
            inflater.process(reinterpret_cast<const std::uint8_t*>(compressed.data()) + offset,
                             count, space.data(), space.size());
        // Input the decoder did not take is offered again in the next call, so only the consumed
        // part is skipped.
        offset += step.consumed;
        out.bytes.append(reinterpret_cast<const char*>(space.data()), step.produced);
        out.last = step.status;
        if (step.status != Inflater::Status::progressed) break;
    }
    return out;
}

TEST(Inflater, DecodesRawDeflateInAnyChunkingAndStopsAtTheEnd) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::string compressed = test::rawDeflate(text);
    // The text is 18,890 bytes: the first pair has room for all of it, while a window of 1 needs
    // at least that many calls, well below the cap.
    for (const auto& [chunk, window] : std::vector<std::pair<std::size_t, std::size_t>>{
             {compressed.size(), 1 << 20}, {1, 7}, {100, 1}}) {
        SCOPED_TRACE(std::to_string(chunk) + "/" + std::to_string(window));
        // The bytes after the stream must not reach the output or turn its end into an error.
        const Decoded decoded = inflateAll(compressed + "trailing", chunk, window);
        EXPECT_EQ(decoded.last, Inflater::Status::streamEnded);
        EXPECT_EQ(decoded.bytes, text);
    }
}

TEST(Inflater, ReportsBrokenAndUnfinishedStreams) {
    // Block type 3 is reserved: invalid from the first byte.
    EXPECT_EQ(inflateAll(std::string("\xff\xff\xff\xff", 4), 4, 64).last,
              Inflater::Status::invalidData);
    // A stream cut short asks for more input once it has none.
    const std::string compressed = test::rawDeflate(std::string(5000, 'a') + "b");
    // Once the half is used up, count is 0, and the decoder has to say so rather than report an
    // end or broken data.
    EXPECT_EQ(inflateAll(compressed.substr(0, compressed.size() / 2), 64, 64).last,
              Inflater::Status::needsInputOrSpace);
}

}  // namespace
}  // namespace tolvane
