/*
 * Runs zlib's inflate one step at a time over buffers the caller lends for each call. Decoder
 * state carries over between calls, so the next input must start right after the bytes reported as
 * consumed.
 */
#include "HostKit/Compression/Inflater.hpp"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace tolvane {

struct Inflater::Stream {
    z_stream z{};
};

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {
    // Negative window bits: raw DEFLATE with a 32 KiB window, no header.
    if (::inflateInit2(&stream_->z, -MAX_WBITS) != Z_OK) {
        throw std::runtime_error("the decompressor could not start");
    }
}

Inflater::~Inflater() { ::inflateEnd(&stream_->z); }

Inflater::Step Inflater::process(const std::uint8_t* input, std::size_t inputCount,
                                 std::uint8_t* output, std::size_t outputCount) {
    // zlib counts in uInt, so a larger buffer is clamped and the remainder is left for a later
    // call.
    constexpr std::size_t most = std::numeric_limits<uInt>::max();
    z_stream& z = stream_->z;
    z.next_in = const_cast<Bytef*>(input);  // zlib does not write through next_in
    z.avail_in = static_cast<uInt>(inputCount < most ? inputCount : most);
    z.next_out = output;
    z.avail_out = static_cast<uInt>(outputCount < most ? outputCount : most);
    const uInt inBefore = z.avail_in;
    const uInt outBefore = z.avail_out;
    const int result = ::inflate(&z, Z_NO_FLUSH);
    // Counts come from what zlib left over: 100 bytes offered with 30 remaining means 70 consumed.
    const Step step{Status::progressed, static_cast<std::size_t>(inBefore - z.avail_in),
                    static_cast<std::size_t>(outBefore - z.avail_out)};
    switch (result) {
        case Z_OK:
            return step;
        case Z_STREAM_END:
            return {Status::streamEnded, step.consumed, step.produced};
        // No progress was possible, which is not fatal: the call can be repeated with more input
        // or space.
        case Z_BUF_ERROR:
            return {Status::needsInputOrSpace, step.consumed, step.produced};
        default:
            return {Status::invalidData, step.consumed, step.produced};
    }
}

}  // namespace tolvane
