#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Game/GameFailure.hpp"

namespace tolvane {

// The banner on the current screen. The screens turn each case into a
// localised text; the flow only sets and clears it.
namespace flow_notice {

// The cases that show a platform failure as it came are PlatformError's own.
using WrongPlatform = PlatformError::WrongPlatform;
using CodeReplaced = PlatformError::CodeReplaced;
using AgreementNotSigned = PlatformError::AgreementNotSigned;
using CodeClosed = PlatformError::CodeClosed;
using SessionUnsupported = PlatformError::SessionUnsupported;
using CodeRejected = PlatformError::CodeRejected;
using Offline = PlatformError::Offline;
using ConsentOutdated = PlatformError::ConsentOutdated;
using ConsentIncomplete = PlatformError::ConsentIncomplete;
using ServerNotReady = PlatformError::ServerNotReady;
using SessionEnded = PlatformError::SessionEnded;

struct RateLimited {
    std::optional<std::int64_t> minutes;  // to wait, rounded up, at least 1
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct Game {
    GameFailure failure;
    friend bool operator==(const Game&, const Game&) = default;
};
struct Bonus {
    std::int64_t minutesLeft = 0;
    friend bool operator==(const Bonus&, const Bonus&) = default;
};

#define TOLVANE_FLOW_NOTICE(Name)                                   \
    struct Name {                                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    };
TOLVANE_FLOW_NOTICE(CodeMalformed)
TOLVANE_FLOW_NOTICE(PlatformUnavailable)
TOLVANE_FLOW_NOTICE(SessionChanged)
TOLVANE_FLOW_NOTICE(RequestFailed)
TOLVANE_FLOW_NOTICE(GameGone)
TOLVANE_FLOW_NOTICE(NotEnoughSpace)
TOLVANE_FLOW_NOTICE(StartFailed)
TOLVANE_FLOW_NOTICE(ResumeFocusTimedOut)
TOLVANE_FLOW_NOTICE(WarningBeforeRequired)
#undef TOLVANE_FLOW_NOTICE

}  // namespace flow_notice

using FlowNotice =
    std::variant<flow_notice::RateLimited, flow_notice::WrongPlatform, flow_notice::CodeReplaced,
                 flow_notice::AgreementNotSigned, flow_notice::Game, flow_notice::CodeClosed,
                 flow_notice::SessionUnsupported, flow_notice::Bonus, flow_notice::CodeMalformed,
                 flow_notice::CodeRejected, flow_notice::Offline, flow_notice::PlatformUnavailable,
                 flow_notice::SessionChanged, flow_notice::ConsentOutdated,
                 flow_notice::ConsentIncomplete, flow_notice::ServerNotReady,
                 flow_notice::RequestFailed, flow_notice::SessionEnded, flow_notice::GameGone,
                 flow_notice::NotEnoughSpace, flow_notice::StartFailed,
                 flow_notice::ResumeFocusTimedOut, flow_notice::WarningBeforeRequired>;

// The case name, then its payload in parentheses, e.g. "bonus(2)".
std::string describe(const FlowNotice& notice);

namespace flow_notice {
// Found by argument lookup, so test failures print readable notices.
std::ostream& operator<<(std::ostream& out, const FlowNotice& notice);
void PrintTo(const FlowNotice& notice, std::ostream* out);
}  // namespace flow_notice

}  // namespace tolvane
