#pragma once

#include <iosfwd>
#include <string>
#include <variant>

#include "TolvaneMacCore/Base/PlatformError.hpp"

namespace tolvane {

// Why installing, launching or releasing the game failed.
struct GameFailure {
    enum class Kind {
        platform,
        cancelled,
        downloadFailed,
        linkExpired,
        checksumFailed,
        diskSpace,
        archiveInvalid,
        launchBlocked,
        archUnsupported,
        alreadyRunning,
        changedAfterVerification,
        launchFailed,
        cleanupFailed,
        scopeChanged,
    };

    Kind kind = Kind::downloadFailed;
    // Present exactly for `platform`.
    std::optional<PlatformError> platformError;

    static GameFailure platform(PlatformError error) { return {Kind::platform, std::move(error)}; }
    // `platform` needs its error; given alone it carries `failed`.
    static GameFailure of(Kind kind) {
        if (kind == Kind::platform) return platform(PlatformError::failed());
        return {kind, std::nullopt};
    }

    // The case name, and for `platform` "(" the wrapped error ")".
    std::string description() const;

    friend bool operator==(const GameFailure&, const GameFailure&) = default;
};

std::string_view rawValue(GameFailure::Kind kind);
std::ostream& operator<<(std::ostream& out, const GameFailure& failure);

}  // namespace tolvane
