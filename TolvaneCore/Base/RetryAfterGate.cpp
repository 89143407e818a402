/*
 * Turns failed calls into a pause on the monotonic clock and reports how much of it is left.
 * Callers pass the clock reading in, so the only state is the end time, which record can move
 * later but not earlier. Arithmetic that would overflow saturates at the largest 64-bit value.
 */
#include "TolvaneCore/Base/RetryAfterGate.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"

namespace tolvane {

std::int64_t RetryAfterGate::remainingMs(std::int64_t elapsedMs) const {
    if (elapsedMs >= blockedUntilElapsedMs) return 0;
    // Both are clock readings; a reading near the type's minimum must not wrap.
    if (elapsedMs < 0 &&
        blockedUntilElapsedMs > std::numeric_limits<std::int64_t>::max() + elapsedMs) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return blockedUntilElapsedMs - elapsedMs;
}

bool RetryAfterGate::record(const std::exception_ptr& error, std::int64_t elapsedMs) {
    const std::string code = ErrorMapping::code(error);
    std::optional<std::int64_t> retryAfter;
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        retryAfter = apiError.retryAfterSeconds;
    } catch (...) {
        // Only an APIError carries a Retry-After.
    }
    std::int64_t pauseMs = 0;
    if (code == "rate_limit") {
        // A rate limit pauses even without a usable header: 0 becomes 1 s, 7200 becomes 3600 s,
        // and an absent value gives 10 s. Other errors need a positive value.
        pauseMs = retryAfter ? std::clamp<std::int64_t>(*retryAfter, 1, maximumSeconds) * 1000
                             : defaultSeconds * 1000;
    } else if (retryAfter && *retryAfter > 0) {
        pauseMs = std::min(*retryAfter, maximumSeconds) * 1000;
    } else {
        return false;
    }
    // Subtracting from the maximum keeps this test itself from overflowing, since pauseMs is
    // between 1,000 and 3,600,000 here.
    const std::int64_t until = elapsedMs > std::numeric_limits<std::int64_t>::max() - pauseMs
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : elapsedMs + pauseMs;
    blockedUntilElapsedMs = std::max(blockedUntilElapsedMs, until);
    return true;
}

}  // namespace tolvane
