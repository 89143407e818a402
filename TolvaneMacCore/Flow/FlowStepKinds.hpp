#pragma once

#include <optional>
#include <string>
#include <variant>

#include "TolvaneMacCore/Base/PlatformError.hpp"

namespace tolvane {

// Why the flow waits on the holding screen.
enum class HoldingReason { noBuild, stepsPending };

// The install sub-step of the private or Steam game.
enum class InstallStep { ready, installing, installed, launching };

// Whether a pause came from the game losing focus or from the participant.
enum class PauseKind { manual, automatic };

// Why capture could not start.
enum class StartFailure { notEnoughSpace, gameGone, other };

// Why the access-code screen shows an unavailable code.
namespace unavailable_kind {
struct Unsupported {
    UnsupportedReason reason = UnsupportedReason::notForThisPlatform;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct Closed {
    CodeClosure closure = CodeClosure::participationClosed;
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct Replaced {
    std::optional<std::string> serverText;
    friend bool operator==(const Replaced&, const Replaced&) = default;
};
}  // namespace unavailable_kind

using UnavailableKind = std::variant<unavailable_kind::Unsupported, unavailable_kind::Closed,
                                     unavailable_kind::Replaced>;

}  // namespace tolvane
