#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tolvane {

// Linear-PCM stream description, field for field as capture sources and the
// movie writer exchange it. For a non-interleaved format bytesPerFrame is the
// size of one channel's sample.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
    friend bool operator==(const AudioStreamBasicDescription&,
                           const AudioStreamBasicDescription&) = default;
};

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr std::uint32_t kAudioFormatMPEG4AAC = 0x61616320;   // 'aac '
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

// A video frame's layout: 32-bit BGRA rows, bytesPerRow >= width * 4.
struct VideoFormatDescription {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;
};

using FormatDescription = std::variant<VideoFormatDescription, AudioStreamBasicDescription>;

struct SampleTimingInfo {
    std::int64_t durationNs = 0;
    std::int64_t ptsNs = 0;
    std::optional<std::int64_t> dtsNs;
    friend bool operator==(const SampleTimingInfo&, const SampleTimingInfo&) = default;
};

// One media sample buffer: shared immutable bytes, an optional format and
// timing in host-clock nanoseconds. Copies are cheap (the bytes are shared),
// and retiming or trimming makes a new buffer over the same bytes.
class SampleBuffer final {
public:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    // A BGRA frame; pixels must hold height * bytesPerRow bytes.
    static std::optional<SampleBuffer> makeVideo(const VideoFormatDescription& format, Bytes pixels,
                                                 std::int64_t ptsNs, std::int64_t durationNs = 0);
    // The same over `size` bytes of memory the buffer did not allocate (a
    // segment shared with the display server); `pixels` keeps it alive.
    static std::optional<SampleBuffer> makeVideo(const VideoFormatDescription& format,
                                                 std::shared_ptr<const std::uint8_t> pixels,
                                                 std::size_t size, std::int64_t ptsNs,
                                                 std::int64_t durationNs = 0);
    // frames of audio laid out as the description says (planes one after the
    // other when non-interleaved); one timing entry whose duration is one frame.
    static std::optional<SampleBuffer> makeAudio(const AudioStreamBasicDescription& format,
                                                 Bytes data, std::int64_t frames,
                                                 std::int64_t ptsNs);
    // A buffer without any format description (what a broken source may hand over).
    static SampleBuffer makeUnformatted(Bytes data, std::int64_t samples, std::int64_t ptsNs);

    const std::optional<FormatDescription>& format() const { return format_; }
    const AudioStreamBasicDescription* audioFormat() const;
    const VideoFormatDescription* videoFormat() const;

    std::int64_t numSamples() const { return samples_; }
    const std::vector<SampleTimingInfo>& timing() const { return timing_; }
    // Presentation time of the first timing entry; absent when there is none.
    std::optional<std::int64_t> presentationTimeNs() const;

    // The same bytes and format with other timing.
    SampleBuffer withTiming(std::vector<SampleTimingInfo> timing) const;
    // Audio frames [skip, skip + count) over the same bytes; absent for video,
    // for an unformatted buffer or a range outside the buffer.
    std::optional<SampleBuffer> copyForRange(std::int64_t skip, std::int64_t count) const;

    // Audio: one span per plane (one for interleaved data), frames * bytes each.
    // Video and unformatted: the whole byte range in one span.
    std::size_t planeCount() const;
    std::span<const std::uint8_t> plane(std::size_t index) const;
    bool isContiguous() const;
    // All planes back to back.
    std::vector<std::uint8_t> contiguousBytes() const;

private:
    SampleBuffer() = default;

    std::optional<FormatDescription> format_;
    // Keeps bytes_ alive; empty for a buffer without bytes.
    std::shared_ptr<const void> owner_;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t offset_ = 0;       // first byte of plane 0
    std::size_t planeBytes_ = 0;   // bytes of one plane in this buffer
    std::size_t planeStride_ = 0;  // distance between planes in bytes_
    std::size_t planes_ = 1;
    std::int64_t samples_ = 0;
    std::vector<SampleTimingInfo> timing_;
};

}  // namespace tolvane
