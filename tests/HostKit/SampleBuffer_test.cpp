/*
 * Checks that SampleBuffer accepts only bytes that fit the stated format, and that trimming or
 * retiming a buffer shares memory instead of copying it. Sharing is proved by comparing data
 * pointers with the source vector, not by comparing contents. Audio is tried in planar and
 * interleaved layouts; video covers row length, total size and memory owned elsewhere.
 */
#include "HostKit/Media/SampleBuffer.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The 4 bytes per frame cover one channel here, since each channel has its own plane. In the
// interleaved format below, the same 4 bytes hold both 16-bit channels.
const AudioStreamBasicDescription stereoPlanar{48'000, kAudioFormatLinearPCM, 0x29, 4, 1, 4, 2, 32,
                                               0};
const AudioStreamBasicDescription stereoInterleaved{
    48'000, kAudioFormatLinearPCM, 0xC, 4, 1, 4, 2, 16, 0};

SampleBuffer::Bytes counting(std::size_t n) {
    auto b = std::make_shared<std::vector<std::uint8_t>>(n);
    for (std::size_t i = 0; i < n; ++i) (*b)[i] = static_cast<std::uint8_t>(i);
    return b;
}

TEST(SampleBuffer, TrimmingSharesTheBytesOfEveryLayout) {
    struct Row {
        const char* name;
        AudioStreamBasicDescription format;
        std::size_t planes;
        std::size_t firstByteOfPlane1;  // in the trimmed buffer's source
    };
    // Plane 1 starts after 10 frames of 4 bytes, and skipping 2 frames adds 8, so the trimmed
    // plane begins at byte 48.
    const std::vector<Row> rows = {
        {"planar float stereo", stereoPlanar, 2, 10 * 4 + 2 * 4},
        {"interleaved 16-bit stereo", stereoInterleaved, 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // 80 bytes fill both planar channels. The interleaved format needs only 40, so the surplus
        // is accepted.
        const auto bytes = counting(10 * 2 * 4);
        const auto b = SampleBuffer::makeAudio(row.format, bytes, 10, 1'000);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->planeCount(), row.planes);
        const auto t = b->copyForRange(2, 5);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->numSamples(), 5);
        // One frame at 48 kHz lasts 20,833 ns, rounded down, so skipping 2 moves the time from
        // 1,000 to 42,666.
        EXPECT_EQ(t->presentationTimeNs(), 1'000 + 2 * 20'833);
        EXPECT_EQ(t->plane(0).data(), bytes->data() + 2 * row.format.bytesPerFrame);
        EXPECT_EQ(t->plane(0).size(), 5u * row.format.bytesPerFrame);
        if (row.planes == 2) {
            EXPECT_EQ(t->plane(1).data(), bytes->data() + row.firstByteOfPlane1);
            EXPECT_FALSE(t->isContiguous());
            // Two planes of 5 frames at 4 bytes each, joined without the gap that lies between
            // them in the source.
            EXPECT_EQ(t->contiguousBytes().size(), 40u);
        } else {
            EXPECT_TRUE(t->isContiguous());
        }
        // Refused in turn: a negative start, an empty range, an end at frame 11 of 10, and a start
        // past the end.
        for (const auto& [skip, count] :
             std::vector<std::pair<int, int>>{{-1, 2}, {0, 0}, {8, 3}, {11, 1}}) {
            EXPECT_FALSE(b->copyForRange(skip, count)) << skip << "+" << count;
        }
    }
}

TEST(SampleBuffer, RefusesBytesThatDoNotFitTheFormat) {
    // Ten planar stereo frames need 10 * 4 * 2 = 80 bytes, so 79 is one short.
    EXPECT_FALSE(SampleBuffer::makeAudio(stereoPlanar, counting(79), 10, 0));
    EXPECT_FALSE(SampleBuffer::makeAudio(stereoPlanar, counting(80), 0, 0));
    auto compressed = stereoPlanar;
    compressed.formatID = kAudioFormatMPEG4AAC;
    EXPECT_FALSE(SampleBuffer::makeAudio(compressed, counting(80), 10, 0));
    EXPECT_FALSE(
        SampleBuffer::makeVideo({4, 4, 15}, counting(64), 0));  // rows shorter than the width
    EXPECT_FALSE(SampleBuffer::makeVideo({4, 4, 16}, counting(63), 0));  // too few bytes
    EXPECT_FALSE(SampleBuffer::makeVideo({0, 4, 16}, counting(64), 0));
    const auto v = SampleBuffer::makeVideo({4, 4, 16}, counting(64), 7);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->copyForRange(0, 1)) << "video is not trimmed";
    // Retiming returns a new buffer over the same bytes; the original keeps its time of 7.
    const auto moved = v->withTiming({{1, 99, 98}});
    EXPECT_EQ(moved.presentationTimeNs(), 99);
    EXPECT_EQ(moved.plane(0).data(), v->plane(0).data());
    EXPECT_EQ(v->presentationTimeNs(), 7);

    // Over memory the buffer did not allocate: the stated size counts, and the bytes stay put.
    const auto bytes = counting(64);
    // This shared_ptr points at the bytes but shares ownership of the vector, so the memory lives
    // as long as either pointer.
    const std::shared_ptr<const std::uint8_t> shared(bytes, bytes->data());
    EXPECT_FALSE(SampleBuffer::makeVideo({4, 4, 16}, shared, 63, 0));
    EXPECT_FALSE(SampleBuffer::makeVideo({4, 4, 16}, std::shared_ptr<const std::uint8_t>(), 64, 0));
    const auto over = SampleBuffer::makeVideo({4, 4, 16}, shared, 64, 7);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->plane(0).data(), bytes->data());
    EXPECT_EQ(over->plane(0).size(), 64u);
}

}  // namespace
}  // namespace tolvane
