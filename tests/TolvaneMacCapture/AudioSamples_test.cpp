/*
 * Checks the helpers that generate audio buffers, measure their peak and compare their formats.
 * Buffers come either from `makeBuffer`, which fills in silence or a tone, or from `holding`,
 * which wraps hand-written bytes for edge cases a tone would not reach. `values` then reads them
 * back as typed samples.
 */
#include "TolvaneMacCapture/AudioSamples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tolvane {
namespace {

// Copying with `memcpy` avoids reading the byte storage through a pointer of another type. `T`
// must match the buffer's sample format, and trailing bytes too few for a whole sample are
// dropped.
template <typename T>
std::vector<T> values(const SampleBuffer& b) {
    const auto bytes = b.contiguousBytes();
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The result is dereferenced unchecked, so the byte count has to suit the format and frame count
// passed in.
SampleBuffer holding(const AudioStreamBasicDescription& f, std::vector<std::uint8_t> bytes,
                     std::int64_t frames) {
    return *SampleBuffer::makeAudio(
        f, std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), frames, 0);
}

TEST(AudioSamples, MakeBufferGivesSilenceOrATone) {
    EXPECT_FALSE(AudioSamples::makeBuffer(AudioSamples::gameFormat(), 0, 0, 0, 0));
    const auto silence = AudioSamples::makeBuffer(AudioSamples::gameFormat(), 480, 123'456, 0, 0);
    ASSERT_TRUE(silence);
    EXPECT_EQ(silence->numSamples(), 480);
    // 480 frames × 2 channels × 4 bytes per float = 3,840 bytes.
    EXPECT_EQ(silence->contiguousBytes(), std::vector<std::uint8_t>(3'840, 0));
    EXPECT_EQ(silence->presentationTimeNs(), 123'456);
    EXPECT_EQ(AudioSamples::asbd(*silence), AudioSamples::gameFormat());
    // Either a zero frequency or a zero amplitude is enough to give silence.
    for (const auto& [hz, amp] : std::vector<std::pair<double, float>>{{0, 0.5f}, {1000, 0}}) {
        const auto b = AudioSamples::makeBuffer(AudioSamples::micFormat(), 48, 0, hz, amp);
        EXPECT_EQ(AudioSamples::peak(*b), 0) << hz << " Hz at amplitude " << amp;
    }

    const auto tone = *AudioSamples::makeBuffer(AudioSamples::micFormat(), 480, 0, 1000, 0.5f);
    const auto samples = values<std::int16_t>(tone);
    EXPECT_EQ(samples[0], 0);
    // Half of the 16-bit maximum 32,767 is about 16,383; the tolerance allows for rounding and for
    // samples that miss the crest.
    EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 16'383, 2);
    EXPECT_NEAR(AudioSamples::peak(tone), 0.5, 0.001);
}

TEST(AudioSamples, ChannelLayouts) {
    const auto planar = *AudioSamples::makeBuffer(AudioSamples::gameFormat(), 100, 0, 1000, 0.5f);
    auto interleavedFormat = AudioSamples::gameFormat();
    interleavedFormat.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // An interleaved frame holds both channels, 2 × 4 = 8 bytes. In the planar buffer channel 1
    // starts after the 100 samples of channel 0, hence `p[100 + f]` below.
    interleavedFormat.bytesPerFrame = 8;
    const auto interleaved = *AudioSamples::makeBuffer(interleavedFormat, 100, 0, 1000, 0.5f);
    const auto p = values<float>(planar);
    const auto i = values<float>(interleaved);
    for (int f = 0; f < 100; ++f) {
        EXPECT_EQ(p[f], p[100 + f]);
        EXPECT_EQ(i[2 * f], i[2 * f + 1]);
        EXPECT_EQ(p[f], i[2 * f]);
    }
    // Without this check two silent buffers would satisfy the whole loop.
    EXPECT_NE(p[10], 0);
}

TEST(AudioSamples, PeakOfEdgeValues) {
    const auto mic = AudioSamples::micFormat();
    std::vector<std::uint8_t> low(4);
    // -32,768 has no positive 16-bit counterpart, so its magnitude must be taken in a wider type;
    // a peak of exactly 1.0 shows the scale is 32,768.
    const std::int16_t min = std::numeric_limits<std::int16_t>::min();
    std::memcpy(low.data() + 2, &min, 2);
    EXPECT_EQ(AudioSamples::peak(holding(mic, low, 2)), 1.0);

    auto floatMono = AudioSamples::gameFormat();
    floatMono.channelsPerFrame = 1;
    std::vector<std::uint8_t> big(4);
    // Float samples beyond full scale are reported as they are, not clamped to 1.
    const float v = -1.5f;
    std::memcpy(big.data(), &v, 4);
    EXPECT_EQ(AudioSamples::peak(holding(floatMono, big, 1)), 1.5);

    // Packed 24-bit audio is not measured: the bytes are non-zero, yet the peak is 0.
    auto packed24 = mic;
    packed24.bitsPerChannel = 24;
    packed24.bytesPerFrame = 3;
    EXPECT_EQ(AudioSamples::peak(holding(packed24, std::vector<std::uint8_t>(30, 0x7F), 10)), 0);

    // A trimmed planar buffer is not contiguous: both channels still count.
    auto stereo = *AudioSamples::makeBuffer(AudioSamples::gameFormat(), 4, 0, 0, 0);
    auto bytes = stereo.contiguousBytes();
    const float loud = 0.75f;
    std::memcpy(bytes.data() + (4 + 3) * 4, &loud, 4);  // channel 1, frame 3
    // Keeps frames 2 and 3, so the loud sample becomes the last one of channel 1. Its bytes are
    // separated from channel 0's by the trimmed frames, and a peak that read just the first run
    // would return 0.
    const auto trimmed = holding(AudioSamples::gameFormat(), bytes, 4).copyForRange(2, 2);
    ASSERT_TRUE(trimmed);
    EXPECT_FALSE(trimmed->isContiguous());
    EXPECT_EQ(AudioSamples::peak(*trimmed), 0.75);
}

TEST(AudioSamples, FormatComparisonAndDescriptions) {
    auto other = AudioSamples::micFormat();
    // Packet fields do not take part in the comparison, but the channel count does.
    other.bytesPerPacket = 99;
    other.framesPerPacket = 7;
    EXPECT_TRUE(AudioSamples::sameFormat(AudioSamples::micFormat(), other));
    other.channelsPerFrame = 2;
    EXPECT_FALSE(AudioSamples::sameFormat(AudioSamples::micFormat(), other));
    auto nan = AudioSamples::micFormat();
    // NaN is unequal to itself, so a format with such a rate does not even match its own copy.
    nan.sampleRate = std::nan("");
    EXPECT_FALSE(AudioSamples::sameFormat(nan, nan));

    const auto px = std::make_shared<std::vector<std::uint8_t>>(16, 0);
    EXPECT_FALSE(AudioSamples::asbd(*SampleBuffer::makeVideo({2, 2, 8}, px, 0)));
    EXPECT_FALSE(AudioSamples::asbd(SampleBuffer::makeUnformatted(px, 4, 0)));
    // 0xC is signed integer (4) plus packed (8); 0x29 is float (1) plus packed (8) plus
    // non-interleaved (32).
    EXPECT_EQ(AudioSamples::micFormat().formatFlags, 0xCu);
    EXPECT_EQ(AudioSamples::gameFormat().formatFlags, 0x29u);
}

}  // namespace
}  // namespace tolvane
