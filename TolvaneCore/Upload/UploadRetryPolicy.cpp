/*
 * Judges from an error's mapped code and HTTP status whether an upload may be repeated, and
 * separately turns a count of retries into a delay; neither half calls the other.
 */
#include "TolvaneCore/Upload/UploadRetryPolicy.hpp"

#include <algorithm>
#include <string>

#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"

namespace tolvane {

std::optional<std::int64_t> UploadRetryPolicy::waitSeconds(
    std::int64_t retriesDone, std::optional<std::int64_t> retryAfterSeconds) {
    // Checked before the cast below, where a negative count would wrap to a huge index.
    if (retriesDone < 0 || retriesDone >= static_cast<std::int64_t>(waitsSeconds.size()))
        return std::nullopt;
    const std::int64_t base = waitsSeconds[static_cast<std::size_t>(retriesDone)];
    // After one retry the base is 30: a Retry-After of 20 gives 30, 120 gives 120, 900 gives 300.
    if (retryAfterSeconds && base < *retryAfterSeconds)
        return std::min(*retryAfterSeconds, longestWaitSeconds);
    return base;
}

bool UploadRetryPolicy::isTransient(const std::exception& error) {
    const std::string code = ErrorMapping::code(error);
    if (code == "cancelled" || code == "unexpected") return false;
    if (UploadPolicy::isTerminalForQueue(code)) return false;
    const auto* api = dynamic_cast<const APIError*>(&error);
    const std::optional<std::int64_t> status = api ? api->httpStatus : std::nullopt;
    // Must precede the code test below, which returns true whatever the status.
    if (status && (*status == 426 || *status == 401)) return false;
    if (code == "network" || code == "verification_failed") return true;
    return status && (*status == 408 || *status == 429 || *status >= 500);
}

bool UploadRetryPolicy::isTransient(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // Rethrowing keeps the exception's dynamic type, which the APIError cast needs.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isTransient(e);
    } catch (...) {
        return false;
    }
}

}  // namespace tolvane
