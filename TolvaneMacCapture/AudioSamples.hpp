#pragma once

#include <cstdint>
#include <optional>

#include "HostKit/Media/SampleBuffer.hpp"

namespace tolvane {

// Stateless helpers over linear-PCM sample buffers and their stream descriptions.
struct AudioSamples final {
    AudioSamples() = delete;

    static constexpr std::int64_t nanos = 1'000'000'000;

    // Absent for a buffer without a format or with a video format.
    static std::optional<AudioStreamBasicDescription> asbd(const SampleBuffer& buffer);
    // Rate, format id, flags, channels, bits and bytes per frame; a NaN rate never matches.
    static bool sameFormat(const AudioStreamBasicDescription& a,
                           const AudioStreamBasicDescription& b);
    // 48 kHz mono 16-bit signed, packed: what the microphone source asks for.
    static AudioStreamBasicDescription micFormat();
    // 48 kHz stereo 32-bit float, packed, non-interleaved: the game audio's format.
    static AudioStreamBasicDescription gameFormat();
    // Silence, or a sine tone when both sineHz and amplitude (at most 1) are above 0.
    static std::optional<SampleBuffer> makeBuffer(const AudioStreamBasicDescription& format,
                                                  std::int64_t frames, std::int64_t ptsNs,
                                                  double sineHz, float amplitude);
    // Largest absolute sample, full scale 1; 0 when it cannot be measured.
    static double peak(const SampleBuffer& buffer);
};

}  // namespace tolvane
