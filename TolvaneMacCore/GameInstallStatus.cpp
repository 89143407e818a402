#include "TolvaneMacCore/GameInstallStatus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TolvaneMacCore/Saturating.hpp"

namespace tolvane {

std::int64_t GameInstallStatus::percent() const {
    const std::int64_t total = totalBytes < 1 ? 1 : totalBytes;
    // Received bytes above ~92 PB would overflow ×100; saturating keeps the
    // clamp below meaningful.
    const std::int64_t scaled = saturating::mul(receivedBytes, 100);
    return std::clamp<std::int64_t>(scaled / total, 0, 100);
}

std::optional<std::int64_t> GameInstallStatus::remainingSeconds() const {
    if (!(bytesPerSecond > 1.0) || receivedBytes >= totalBytes) return std::nullopt;
    const double left = static_cast<double>(saturating::sub(totalBytes, receivedBytes));
    const double seconds = std::ceil(left / bytesPerSecond);
    // Beyond what 64 bits hold (only an absurd rate or size) is no estimate.
    if (!(seconds < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace tolvane
