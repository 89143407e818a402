#include "TolvaneMacCore/Game/GameInstallStatus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TolvaneMacCore/Base/Saturating.hpp"

namespace tolvane {

std::int64_t GameInstallStatus::percent() const {
    // In 128 bits: ×100 of a byte count above ~92 PB would not fit 64.
    __extension__ using Wide = __int128;
    const Wide total = totalBytes < 1 ? 1 : totalBytes;
    const Wide percent = static_cast<Wide>(receivedBytes) * 100 / total;
    return static_cast<std::int64_t>(std::clamp<Wide>(percent, 0, 100));
}

std::optional<std::int64_t> GameInstallStatus::remainingSeconds() const {
    if (!(bytesPerSecond > 1.0) || receivedBytes >= totalBytes) return std::nullopt;
    const double left = static_cast<double>(saturating::sub(totalBytes, receivedBytes));
    const double seconds = std::ceil(left / bytesPerSecond);
    // 2^63 and beyond does not fit the result: no estimate rather than an
    // undefined conversion.
    if (!(seconds < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace tolvane
