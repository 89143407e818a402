#include "TolvaneMacCore/Flow/FlowNotice.hpp"

#include <array>
#include <ostream>
#include <sstream>

namespace tolvane {

namespace {
// Entries stand in the order of the FlowNotice alternatives, because `describe` indexes this array
// with `notice.index()`. A new alternative needs its name at the same position; a forgotten one
// still compiles, as the array is padded with empty names.
constexpr std::array<std::string_view, std::variant_size_v<FlowNotice>> noticeNames = {
    "rateLimited",
    "wrongPlatform",
    "codeReplaced",
    "agreementNotSigned",
    "game",
    "codeClosed",
    "sessionUnsupported",
    "bonus",
    "codeMalformed",
    "codeRejected",
    "offline",
    "platformUnavailable",
    "sessionChanged",
    "consentOutdated",
    "consentIncomplete",
    "serverNotReady",
    "requestFailed",
    "sessionEnded",
    "gameGone",
    "notEnoughSpace",
    "startFailed",
    "resumeFocusTimedOut",
    "warningBeforeRequired",
};

void text(std::ostream& out, const std::optional<std::string>& serverText) {
    out << "(" << serverText.value_or("none") << ")";
}
}  // namespace

// RateLimited{2} gives "rateLimited(2)", while a case without a branch below, such as Offline,
// prints its bare name.
std::string describe(const FlowNotice& notice) {
    std::ostringstream out;
    out << noticeNames[notice.index()];
    if (const auto* n = std::get_if<flow_notice::RateLimited>(&notice)) {
        out << "(" << (n->minutes ? std::to_string(*n->minutes) : std::string("none")) << ")";
    } else if (const auto* n = std::get_if<flow_notice::WrongPlatform>(&notice)) {
        text(out, n->serverText);
    } else if (const auto* n = std::get_if<flow_notice::CodeReplaced>(&notice)) {
        text(out, n->serverText);
    } else if (const auto* n = std::get_if<flow_notice::AgreementNotSigned>(&notice)) {
        text(out, n->serverText);
    } else if (const auto* n = std::get_if<flow_notice::Game>(&notice)) {
        out << "(" << n->failure.description() << ")";
    } else if (const auto* n = std::get_if<flow_notice::CodeClosed>(&notice)) {
        out << "(" << rawValue(n->closure) << ")";
    } else if (const auto* n = std::get_if<flow_notice::SessionUnsupported>(&notice)) {
        out << "(" << rawValue(n->reason) << ")";
    } else if (const auto* n = std::get_if<flow_notice::Bonus>(&notice)) {
        out << "(" << n->minutesLeft << ")";
    }
    return out.str();
}

namespace flow_notice {
// FlowNotice is an alias of std::variant, so argument lookup reaches this namespace through the
// variant's template arguments.
std::ostream& operator<<(std::ostream& out, const FlowNotice& notice) {
    return out << describe(notice);
}
void PrintTo(const FlowNotice& notice, std::ostream* out) { *out << describe(notice); }
}  // namespace flow_notice

}  // namespace tolvane
