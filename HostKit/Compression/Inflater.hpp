#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane {

// A raw DEFLATE (RFC 1951, no zlib header) decoder for one ZIP entry. The
// caller drives it step by step and applies the acceptance rules; this only
// reports what each step did.
class Inflater final {
public:
    enum class Status { progressed, streamEnded, needsInputOrSpace, invalidData };

    struct Step {
        Status status;
        std::size_t consumed;
        std::size_t produced;
    };

    // Throws std::runtime_error "the decompressor could not start" when the
    // decoder cannot be set up (no memory for its 32 KiB window).
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes from `input` into `output` as far as either allows.
    Step process(const std::uint8_t* input, std::size_t inputCount, std::uint8_t* output,
                 std::size_t outputCount);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace tolvane
