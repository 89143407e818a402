/*
 * Builds and slices media buffers that share one immutable block of bytes. The factories for
 * formatted data check the format against the block, then record a base pointer, an owner that
 * keeps the block alive, and a plane size and stride, from which plane() derives its views.
 * Trimming moves the offset and shrinks the plane size but leaves the stride, so planes that were
 * adjacent can end up with gaps between them; contiguousBytes() closes these by copying.
 */
#include "HostKit/Media/SampleBuffer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tolvane {

namespace {

constexpr std::int64_t nanos = 1'000'000'000;

bool nonInterleaved(const AudioStreamBasicDescription& f) {
    return (f.formatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// Bytes of one frame in one plane, or 0 when the description cannot be laid out.
std::size_t bytesPerPlaneFrame(const AudioStreamBasicDescription& f) {
    if (f.formatID != kAudioFormatLinearPCM || f.channelsPerFrame == 0 || f.bitsPerChannel == 0 ||
        f.bitsPerChannel % 8 != 0) {
        return 0;
    }
    // Worked out from the sample width and channel count, not from bytesPerFrame. 16-bit stereo
    // gives 4 when interleaved and 2 per plane when not.
    const std::size_t sample = f.bitsPerChannel / 8;
    return nonInterleaved(f) ? sample : sample * f.channelsPerFrame;
}

}  // namespace

std::optional<SampleBuffer> SampleBuffer::makeVideo(const VideoFormatDescription& format,
                                                    Bytes pixels, std::int64_t ptsNs,
                                                    std::int64_t durationNs) {
    if (!pixels) return std::nullopt;
    // Pointer and size are read before the call, since pixels is moved within its argument list.
    // The pointer passed on shares ownership of the whole vector while pointing at its first byte.
    const std::uint8_t* data = pixels->data();
    const std::size_t size = pixels->size();
    return makeVideo(format, std::shared_ptr<const std::uint8_t>(std::move(pixels), data), size,
                     ptsNs, durationNs);
}

std::optional<SampleBuffer> SampleBuffer::makeVideo(const VideoFormatDescription& format,
                                                    std::shared_ptr<const std::uint8_t> pixels,
                                                    std::size_t size, std::int64_t ptsNs,
                                                    std::int64_t durationNs) {
    if (!pixels || format.width <= 0 || format.height <= 0 ||
        format.bytesPerRow < format.width * 4) {
        return std::nullopt;
    }
    // The last row counts with its padding too: 1080 rows of 7680 bytes need 8,294,400. Bytes
    // beyond that are accepted but stay outside the plane.
    const std::size_t need =
        static_cast<std::size_t>(format.height) * static_cast<std::size_t>(format.bytesPerRow);
    if (size < need) return std::nullopt;
    SampleBuffer b;
    b.format_ = format;
    b.bytes_ = pixels.get();
    b.owner_ = std::move(pixels);
    b.planeBytes_ = need;
    b.planeStride_ = need;
    b.samples_ = 1;
    b.timing_ = {SampleTimingInfo{durationNs, ptsNs, std::nullopt}};
    return b;
}

std::optional<SampleBuffer> SampleBuffer::makeAudio(const AudioStreamBasicDescription& format,
                                                    Bytes data, std::int64_t frames,
                                                    std::int64_t ptsNs) {
    const std::size_t frameBytes = bytesPerPlaneFrame(format);
    if (!data || frames <= 0 || frameBytes == 0) return std::nullopt;
    const std::size_t planes = nonInterleaved(format) ? format.channelsPerFrame : 1;
    // Dividing the limit keeps the products below from wrapping. Neither divisor can be zero,
    // because a zero channel count already made frameBytes 0.
    if (static_cast<std::uint64_t>(frames) >
        std::numeric_limits<std::size_t>::max() / frameBytes / planes) {
        return std::nullopt;
    }
    const std::size_t planeBytes = static_cast<std::size_t>(frames) * frameBytes;
    if (data->size() < planeBytes * planes) return std::nullopt;
    SampleBuffer b;
    b.format_ = format;
    b.bytes_ = data->data();
    b.owner_ = std::move(data);
    b.planeBytes_ = planeBytes;
    b.planeStride_ = planeBytes;
    b.planes_ = planes;
    b.samples_ = frames;
    // Rounded to whole nanoseconds: 48,000 Hz gives 20,833. An unusable rate gives 0, and trimming
    // then leaves the timestamp where it was.
    const std::int64_t frameNs = format.sampleRate > 0 && std::isfinite(format.sampleRate)
                                     ? std::llround(nanos / format.sampleRate)
                                     : 0;
    b.timing_ = {SampleTimingInfo{frameNs, ptsNs, std::nullopt}};
    return b;
}

SampleBuffer SampleBuffer::makeUnformatted(Bytes data, std::int64_t samples, std::int64_t ptsNs) {
    SampleBuffer b;
    // Null data is allowed here and yields a buffer with no planes; the sample count is taken as
    // given.
    b.planeBytes_ = data ? data->size() : 0;
    b.planeStride_ = b.planeBytes_;
    if (data) b.bytes_ = data->data();
    b.owner_ = std::move(data);
    b.samples_ = samples;
    b.timing_ = {SampleTimingInfo{0, ptsNs, std::nullopt}};
    return b;
}

const AudioStreamBasicDescription* SampleBuffer::audioFormat() const {
    return format_ ? std::get_if<AudioStreamBasicDescription>(&*format_) : nullptr;
}

const VideoFormatDescription* SampleBuffer::videoFormat() const {
    return format_ ? std::get_if<VideoFormatDescription>(&*format_) : nullptr;
}

std::optional<std::int64_t> SampleBuffer::presentationTimeNs() const {
    if (timing_.empty()) return std::nullopt;
    return timing_.front().ptsNs;
}

SampleBuffer SampleBuffer::withTiming(std::vector<SampleTimingInfo> timing) const {
    // Copies the owner pointer, not the bytes. The entries are not checked against the sample
    // count, and an empty list leaves the buffer without a presentation time.
    SampleBuffer b = *this;
    b.timing_ = std::move(timing);
    return b;
}

std::optional<SampleBuffer> SampleBuffer::copyForRange(std::int64_t skip,
                                                       std::int64_t count) const {
    const auto* audio = audioFormat();
    // Once skip is known to lie within the buffer, samples_ - skip cannot go negative, and skip +
    // count is never formed, so it cannot overflow.
    if (audio == nullptr || skip < 0 || count <= 0 || skip > samples_ || count > samples_ - skip) {
        return std::nullopt;
    }
    const std::size_t frameBytes = bytesPerPlaneFrame(*audio);
    if (frameBytes == 0) return std::nullopt;
    SampleBuffer b = *this;
    // Adding to the current offset lets a trimmed buffer be trimmed again. For 480 planar frames
    // of 4 bytes the stride is 1920; skip 100 and count 200 give offset 400 and 800 bytes per
    // plane, so plane 1 starts at 2320.
    b.offset_ = offset_ + static_cast<std::size_t>(skip) * frameBytes;
    b.planeBytes_ = static_cast<std::size_t>(count) * frameBytes;
    b.samples_ = count;
    // Only the first entry survives, with its duration taken as that of one frame: skipping 100
    // frames of 20,833 ns moves the time by 2,083,300 ns.
    if (!timing_.empty()) {
        SampleTimingInfo t = timing_.front();
        t.ptsNs += skip * t.durationNs;
        if (t.dtsNs) *t.dtsNs += skip * t.durationNs;
        b.timing_ = {t};
    }
    return b;
}

// planes_ is 1 by default, so the owner decides whether there is anything to show.
std::size_t SampleBuffer::planeCount() const { return owner_ ? planes_ : 0; }

std::span<const std::uint8_t> SampleBuffer::plane(std::size_t index) const {
    if (!owner_ || index >= planes_) return {};
    return {bytes_ + offset_ + index * planeStride_, planeBytes_};
}

// Planes touch only while stride and size agree, which a trim to fewer frames ends; a single plane
// has no neighbour to be apart from.
bool SampleBuffer::isContiguous() const { return planes_ <= 1 || planeStride_ == planeBytes_; }

std::vector<std::uint8_t> SampleBuffer::contiguousBytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(planeBytes_ * planeCount());
    for (std::size_t p = 0; p < planeCount(); ++p) {
        const auto s = plane(p);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

}  // namespace tolvane
