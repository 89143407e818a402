/*
 * Gives each failure kind a fixed text name and builds the description that the stream operator
 * prints. A wrapped platform error is appended in parentheses.
 */
#include "TolvaneMacCore/Game/GameFailure.hpp"

#include <array>
#include <ostream>

namespace tolvane {

std::string_view rawValue(GameFailure::Kind kind) {
    // Indexed by the enum's numeric value, so the order must match GameFailure::Kind: platform is
    // 0 and scopeChanged is 13. A new kind needs its name at the same position.
    static constexpr std::array<std::string_view, 14> names = {
        "platform",        "cancelled",      "downloadFailed",           "linkExpired",
        "checksumFailed",  "diskSpace",      "archiveInvalid",           "launchBlocked",
        "archUnsupported", "alreadyRunning", "changedAfterVerification", "launchFailed",
        "cleanupFailed",   "scopeChanged",
    };
    return names[static_cast<std::size_t>(kind)];
}

std::string GameFailure::description() const {
    std::string out(rawValue(kind));
    if (kind == Kind::platform && platformError) out += "(" + platformError->description() + ")";
    return out;
}

std::ostream& operator<<(std::ostream& out, const GameFailure& failure) {
    return out << failure.description();
}

}  // namespace tolvane
