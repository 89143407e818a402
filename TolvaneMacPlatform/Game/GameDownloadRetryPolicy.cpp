/*
 * Judges a failed download from its exception alone: whether to try again, whether the link has
 * expired, and how long to wait. The functions keep no state, so counting attempts is left to the
 * caller.
 */
#include "TolvaneMacPlatform/Game/GameDownloadRetryPolicy.hpp"

#include <algorithm>

#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

namespace {

// Copies the error into the caller's holder, so the returned pointer stays valid after the catch
// block ends. Null and foreign exceptions give nullptr.
const GameError* asGameError(const std::exception_ptr& error, GameError& holder) {
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const GameError& gameError) {
        holder = gameError;
        return &holder;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

double GameDownloadRetryPolicy::waitFor(std::optional<std::int64_t> retryAfterSeconds) {
    // No value, 7 or a negative number gives 10; 45 gives 45; 300 is cut to 120.
    if (!retryAfterSeconds || *retryAfterSeconds <= static_cast<std::int64_t>(wait)) return wait;
    return std::min(static_cast<double>(*retryAfterSeconds), longestWait);
}

bool GameDownloadRetryPolicy::isLinkExpired(const std::exception_ptr& error) {
    GameError holder(GameErrorCode::invalidPackage, {});
    const GameError* gameError = asGameError(error, holder);
    return gameError != nullptr && gameError->code == GameErrorCode::linkExpired;
}

bool GameDownloadRetryPolicy::isTransient(const std::exception_ptr& error) {
    GameError holder(GameErrorCode::invalidPackage, {});
    const GameError* gameError = asGameError(error, holder);
    if (gameError == nullptr) return false;
    if (gameError->code == GameErrorCode::linkExpired) return true;
    if (gameError->code != GameErrorCode::downloadFailed) return false;
    const std::int64_t status = gameError->httpStatus;
    // For example, 503 is retried, while 404 and -1 are not.
    return status == 0 || status == 403 || status == 408 || status == 429 || status >= 500;
}

}  // namespace tolvane
