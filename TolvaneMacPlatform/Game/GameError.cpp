/*
 * Ties delivery error codes to their wire texts and builds the error value that carries them. The
 * reverse lookup searches with the forward mapping, so each text is written in one place.
 */
#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

std::string_view rawValue(GameErrorCode code) {
    switch (code) {
        case GameErrorCode::invalidPackage:
            return "invalid_response";
        case GameErrorCode::downloadFailed:
            return "game_download_failed";
        case GameErrorCode::checksumFailed:
            return "game_checksum_failed";
        case GameErrorCode::diskSpace:
            return "game_disk_space";
        case GameErrorCode::archiveInvalid:
            return "game_archive_invalid";
        case GameErrorCode::unsafePath:
            return "game_unsafe_path";
        case GameErrorCode::cleanupFailed:
            return "game_cleanup_failed";
        case GameErrorCode::launchFailed:
            return "game_launch_failed";
        case GameErrorCode::linkExpired:
            return "game_link_expired";
        case GameErrorCode::launchBlocked:
            return "game_launch_blocked";
        case GameErrorCode::archUnsupported:
            return "game_arch_unsupported";
        case GameErrorCode::alreadyRunning:
            return "game_already_running";
    }
    // Only a value outside the enumerators gets here.
    return "invalid_response";
}

// A new code needs both a case in rawValue and an entry in allGameErrorCodes, or its text is not
// found here.
std::optional<GameErrorCode> gameErrorCodeFromRawValue(std::string_view raw) {
    for (GameErrorCode code : allGameErrorCodes) {
        if (rawValue(code) == raw) return code;
    }
    return std::nullopt;
}

// The text uses `this->reason` because the parameter has been moved from; description_ is declared
// last, so the member is ready by then. Built once here, it does not follow later changes to
// `reason`.
GameError::GameError(GameErrorCode code, std::string reason, std::int64_t httpStatus,
                     std::optional<std::int64_t> retryAfterSeconds)
    : code(code),
      reason(std::move(reason)),
      httpStatus(httpStatus),
      retryAfterSeconds(retryAfterSeconds),
      description_(std::string(rawValue(code)) + ": " + this->reason) {}

std::string GameError::description() const { return description_; }

}  // namespace tolvane
