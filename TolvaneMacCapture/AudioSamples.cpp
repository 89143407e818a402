/*
 * Describes, builds and measures linear PCM buffers without keeping any state. The two format
 * functions give the layouts for microphone and game audio, makeBuffer fills a buffer of a given
 * layout with silence or a tone, and peak reads the loudest sample back. Samples are moved with
 * memcpy because the data is held as plain bytes.
 */
#include "TolvaneMacCapture/AudioSamples.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace tolvane {

std::optional<AudioStreamBasicDescription> AudioSamples::asbd(const SampleBuffer& buffer) {
    if (const auto* f = buffer.audioFormat()) return *f;
    return std::nullopt;
}

// The packet fields are not compared. The rate must be exactly equal, with no tolerance.
bool AudioSamples::sameFormat(const AudioStreamBasicDescription& a,
                              const AudioStreamBasicDescription& b) {
    return a.sampleRate == b.sampleRate && a.formatID == b.formatID &&
           a.formatFlags == b.formatFlags && a.channelsPerFrame == b.channelsPerFrame &&
           a.bitsPerChannel == b.bitsPerChannel && a.bytesPerFrame == b.bytesPerFrame;
}

// One channel of 16 bits makes 2 bytes per frame, and with one frame per packet also 2 bytes per
// packet.
AudioStreamBasicDescription AudioSamples::micFormat() {
    return {48'000,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
            2,
            1,
            2,
            1,
            16,
            0};
}

// In a non-interleaved layout the byte counts describe one channel's plane: 4 bytes per frame,
// although both channels together take 8.
AudioStreamBasicDescription AudioSamples::gameFormat() {
    return {48'000,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
            4,
            1,
            4,
            2,
            32,
            0};
}

std::optional<SampleBuffer> AudioSamples::makeBuffer(const AudioStreamBasicDescription& format,
                                                     std::int64_t frames, std::int64_t ptsNs,
                                                     double sineHz, float amplitude) {
    if (frames <= 0) return std::nullopt;
    const std::uint64_t channels = format.channelsPerFrame;
    const std::uint64_t sampleBytes = format.bitsPerChannel / 8;
    // Dividing the limit avoids a product that could wrap before it is compared. The zero checks
    // must come first, since fewer than 8 bits per channel gives 0 sample bytes and would divide
    // by zero.
    if (channels == 0 || sampleBytes == 0 ||
        static_cast<std::uint64_t>(frames) >
            std::numeric_limits<std::size_t>::max() / channels / sampleBytes) {
        return std::nullopt;
    }
    const std::size_t size = static_cast<std::size_t>(frames) * channels * sampleBytes;
    // Zero bytes are silence in integer and float layouts alike, so without a tone nothing more is
    // written.
    auto data = std::make_shared<std::vector<std::uint8_t>>(size, 0);
    if (sineHz > 0 && amplitude > 0) {
        const bool planar = (format.formatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
        const bool isFloat = (format.formatFlags & kAudioFormatFlagIsFloat) != 0;
        // Only 32-bit float and 16-bit integer layouts are written.
        if ((isFloat && sampleBytes != 4) || (!isFloat && sampleBytes != 2)) return std::nullopt;
        for (std::int64_t i = 0; i < frames; ++i) {
            // The phase starts at 0 in every buffer, whatever ptsNs is. At 48,000 Hz a 1,000 Hz
            // tone has a period of 48 frames and peaks at frame 12.
            const double s = std::sin(static_cast<double>(i) * 2 * std::numbers::pi * sineHz /
                                      format.sampleRate);
            const float v = static_cast<float>(s) * amplitude;
            for (std::uint64_t c = 0; c < channels; ++c) {
                // With 480 frames and 2 channels, frame 3 of channel 1 is sample 483 in a planar
                // buffer and sample 7 in an interleaved one.
                const std::size_t index =
                    planar ? static_cast<std::size_t>(c * static_cast<std::uint64_t>(frames) +
                                                      static_cast<std::uint64_t>(i))
                           : static_cast<std::size_t>(static_cast<std::uint64_t>(i) * channels + c);
                if (isFloat) {
                    std::memcpy(data->data() + index * 4, &v, 4);
                } else {
                    // An amplitude of at most 1 keeps the product within ±32,767; a value outside
                    // the 16-bit range would make this cast undefined.
                    const auto sample = static_cast<std::int16_t>(v * 32'767.0f);
                    std::memcpy(data->data() + index * 2, &sample, 2);
                }
            }
        }
    }
    return SampleBuffer::makeAudio(format, std::move(data), frames, ptsNs);
}

double AudioSamples::peak(const SampleBuffer& buffer) {
    const auto* format = buffer.audioFormat();
    if (format == nullptr || buffer.planeCount() == 0) return 0;
    std::vector<std::uint8_t> copy;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (buffer.isContiguous()) {
        // Planes lie back to back: one pass from the first plane's start.
        const auto first = buffer.plane(0);
        data = first.data();
        // Counts on planes of equal size: two planes of 1,920 bytes are read as 3,840.
        length = first.size() * buffer.planeCount();
    } else {
        copy = buffer.contiguousBytes();
        data = copy.data();
        length = copy.size();
    }
    if (data == nullptr) return 0;
    float best = 0;
    if ((format->formatFlags & kAudioFormatFlagIsFloat) != 0) {
        for (std::size_t i = 0; i + 4 <= length; i += 4) {
            float v = 0;
            std::memcpy(&v, data + i, 4);
            // A NaN sample is passed over, because std::max keeps best when the comparison is
            // false.
            best = std::max(best, std::fabs(v));
        }
    } else if (format->bitsPerChannel == 16) {
        for (std::size_t i = 0; i + 2 <= length; i += 2) {
            std::int16_t v = 0;
            std::memcpy(&v, data + i, 2);
            // Widened to float first, since -32,768 has no positive 16-bit counterpart. It gives
            // exactly 1, while 32,767 stays just below.
            best = std::max(best, std::fabs(static_cast<float>(v)) / 32'768.0f);
        }
    } else {
        return 0;
    }
    return best;
}

}  // namespace tolvane
