/*
 * Defines the requests the flow can return as small value types and joins them in one variant, so
 * that a list of effects can be stored, compared and printed. Effects with data are written out,
 * those without come from a macro. The position in the variant is also the index into the name
 * table behind `describe`, so adding, removing or moving an effect means changing both in the same
 * way.
 */
#pragma once

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "TolvaneCore/Guide/GuideScreen.hpp"
#include "TolvaneMacCore/Game/GameChoice.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// What the flow asks its owner to carry out, in the order returned. Each
// result comes back later as a flow event.
namespace flow_effect {

struct Redeem {
    std::string code;  // normalised
    friend bool operator==(const Redeem&, const Redeem&) = default;
};
// The ticks travel with the key they were given for, the same pairing that `ConsentTicks` keeps,
// so the two cannot drift apart before the request is carried out.
struct ConfirmConsent {
    std::set<std::string> ticked;  // box ids
    std::string context;           // the key of the documents on screen
    friend bool operator==(const ConfirmConsent&, const ConfirmConsent&) = default;
};
// Two downloads of the same guide differ by the attempt's number; `describe` prints it as
// key#number.
struct DownloadGuide {
    GuideAttempt attempt;
    friend bool operator==(const DownloadGuide&, const DownloadGuide&) = default;
};
// The version may be unknown; `describe` then prints "none".
struct RequireUpdate {
    std::optional<std::string> minimumVersion;
    friend bool operator==(const RequireUpdate&, const RequireUpdate&) = default;
};
struct StartCapture {
    GameChoice game;
    friend bool operator==(const StartCapture&, const StartCapture&) = default;
};
// A default-constructed value means a stop by the user, so any other cause must be set explicitly.
struct StopCapture {
    StopReason reason = StopReason::userStop;
    friend bool operator==(const StopCapture&, const StopCapture&) = default;
};

// Each use makes a separate empty type. Two values of one such type are always equal, so comparing
// variants that hold them comes down to which alternative is held.
#define TOLVANE_FLOW_EFFECT(Name)                                   \
    struct Name {                                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    };
TOLVANE_FLOW_EFFECT(RefreshSession)
TOLVANE_FLOW_EFFECT(ReleaseGuide)
TOLVANE_FLOW_EFFECT(InstallGame)
TOLVANE_FLOW_EFFECT(ConfirmSteamInstall)
TOLVANE_FLOW_EFFECT(CancelInstall)
TOLVANE_FLOW_EFFECT(LaunchGame)
TOLVANE_FLOW_EFFECT(ReleaseGame)
TOLVANE_FLOW_EFFECT(VerifySession)
TOLVANE_FLOW_EFFECT(PauseCapture)
TOLVANE_FLOW_EFFECT(ResumeCapture)
TOLVANE_FLOW_EFFECT(BringGameToFront)
TOLVANE_FLOW_EFFECT(SendRecordings)
#undef TOLVANE_FLOW_EFFECT

}  // namespace flow_effect

using FlowEffect =
    std::variant<flow_effect::Redeem, flow_effect::ConfirmConsent, flow_effect::DownloadGuide,
                 flow_effect::RequireUpdate, flow_effect::StartCapture, flow_effect::StopCapture,
                 flow_effect::RefreshSession, flow_effect::ReleaseGuide, flow_effect::InstallGame,
                 flow_effect::ConfirmSteamInstall, flow_effect::CancelInstall,
                 flow_effect::LaunchGame, flow_effect::ReleaseGame, flow_effect::VerifySession,
                 flow_effect::PauseCapture, flow_effect::ResumeCapture,
                 flow_effect::BringGameToFront, flow_effect::SendRecordings>;

using FlowEffects = std::vector<FlowEffect>;

// The case name, then its payload in parentheses, e.g. "stopCapture(user_stop)".
std::string describe(const FlowEffect& effect);

namespace flow_effect {
// Declared in this namespace because `FlowEffect` is an alias of std::variant: argument-dependent
// lookup searches std and the namespace of the alternatives, not `tolvane`.
std::ostream& operator<<(std::ostream& out, const FlowEffect& effect);
void PrintTo(const FlowEffect& effect, std::ostream* out);
}  // namespace flow_effect

}  // namespace tolvane
