#include "HostKit/Compression/CRC32.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tolvane {

// zlib computes the same polynomial with a folded table several times faster
// than one table look-up per byte, which matters for a 512 MiB game file.
// zlib takes and returns the inverted state.
void CRC32::update(const std::uint8_t* bytes, std::size_t count) {
    uLong crc = ~state;
    while (count > 0) {
        const std::size_t step = std::min<std::size_t>(count, std::numeric_limits<uInt>::max());
        crc = ::crc32(crc, bytes, static_cast<uInt>(step));
        bytes += step;
        count -= step;
    }
    state = ~static_cast<std::uint32_t>(crc);
}

}  // namespace tolvane
