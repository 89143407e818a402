/*
 * Renders an effect as one line of text: the name is looked up by the variant's index, and the
 * effects that carry data add it in parentheses. The stream operator and `PrintTo` both go through
 * `describe`, so the text is the same everywhere.
 */
#include "TolvaneMacCore/Flow/FlowEffect.hpp"

#include <array>
#include <ostream>
#include <sstream>

namespace tolvane {

namespace {
// Entries must stand in the order of the alternatives in `FlowEffect`. The compiler checks only
// that there are not too many: a missing name leaves an empty entry at the end, and a swapped pair
// gives wrong names without an error.
constexpr std::array<std::string_view, std::variant_size_v<FlowEffect>> effectNames = {
    "redeem",        "confirmConsent",   "downloadGuide",  "requireUpdate", "startCapture",
    "stopCapture",   "refreshSession",   "releaseGuide",   "installGame",   "confirmSteamInstall",
    "cancelInstall", "launchGame",       "releaseGame",    "verifySession", "pauseCapture",
    "resumeCapture", "bringGameToFront", "sendRecordings",
};
}  // namespace

std::string describe(const FlowEffect& effect) {
    std::ostringstream out;
    out << effectNames[effect.index()];
    // An effect that matches no branch prints its name alone, so a new effect with a payload needs
    // its own branch here.
    if (const auto* e = std::get_if<flow_effect::Redeem>(&effect)) {
        out << "(" << e->code << ")";
    } else if (const auto* e = std::get_if<flow_effect::ConfirmConsent>(&effect)) {
        out << "(" << e->context << ":";
        // The set iterates in sorted order, so equal effects give equal text, e.g.
        // "confirmConsent(key: a b)".
        for (const auto& id : e->ticked) out << " " << id;
        out << ")";
    } else if (const auto* e = std::get_if<flow_effect::DownloadGuide>(&effect)) {
        out << "(" << e->attempt.key << "#" << e->attempt.number << ")";
    } else if (const auto* e = std::get_if<flow_effect::RequireUpdate>(&effect)) {
        out << "(" << e->minimumVersion.value_or("none") << ")";
    } else if (const auto* e = std::get_if<flow_effect::StartCapture>(&effect)) {
        out << "(" << e->game.processID << " " << e->game.bundleId << ")";
    } else if (const auto* e = std::get_if<flow_effect::StopCapture>(&effect)) {
        out << "(" << stop_reason::rawValue(e->reason) << ")";
    }
    return out.str();
}

namespace flow_effect {
std::ostream& operator<<(std::ostream& out, const FlowEffect& effect) {
    return out << describe(effect);
}
void PrintTo(const FlowEffect& effect, std::ostream* out) { *out << describe(effect); }
}  // namespace flow_effect

}  // namespace tolvane
