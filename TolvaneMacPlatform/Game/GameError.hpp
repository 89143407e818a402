#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The closed set of delivery failure codes. The wire texts are what callers
// and stored diagnostics compare; `invalidPackage` deliberately shares the
// core's "invalid_response".
enum class GameErrorCode {
    invalidPackage,
    downloadFailed,
    checksumFailed,
    diskSpace,
    archiveInvalid,
    unsafePath,
    cleanupFailed,
    launchFailed,
    linkExpired,
    launchBlocked,
    archUnsupported,
    alreadyRunning,
};

// Every case, in declaration order.
inline constexpr std::array<GameErrorCode, 12> allGameErrorCodes{
    GameErrorCode::invalidPackage, GameErrorCode::downloadFailed,  GameErrorCode::checksumFailed,
    GameErrorCode::diskSpace,      GameErrorCode::archiveInvalid,  GameErrorCode::unsafePath,
    GameErrorCode::cleanupFailed,  GameErrorCode::launchFailed,    GameErrorCode::linkExpired,
    GameErrorCode::launchBlocked,  GameErrorCode::archUnsupported, GameErrorCode::alreadyRunning,
};

// The wire text of a code ("game_disk_space", ...).
std::string_view rawValue(GameErrorCode code);
// The code whose wire text is exactly `raw` (case-sensitive), or none.
std::optional<GameErrorCode> gameErrorCodeFromRawValue(std::string_view raw);

// The delivery error value, thrown by value. `reason` is a fixed English
// sentence for diagnostics only; callers decide on `code` and `httpStatus`.
struct GameError final : std::exception {
    GameError(GameErrorCode code, std::string reason, std::int64_t httpStatus = 0,
              std::optional<std::int64_t> retryAfterSeconds = std::nullopt);

    // The code's wire text, ": " and the reason.
    std::string description() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const GameError& a, const GameError& b) {
        return a.code == b.code && a.reason == b.reason && a.httpStatus == b.httpStatus &&
               a.retryAfterSeconds == b.retryAfterSeconds;
    }

    GameErrorCode code;
    std::string reason;
    // A positive HTTP status of the storage, 0 when no HTTP answer was
    // involved, -1 for a local failure in the middle of a download.
    std::int64_t httpStatus;
    std::optional<std::int64_t> retryAfterSeconds;

private:
    std::string description_;
};

}  // namespace tolvane
