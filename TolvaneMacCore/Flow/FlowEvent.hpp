/*
 * Defines the inputs of the flow as one value type each and joins them in a variant, so that user
 * actions, timer ticks and results arrive through a single type. Two macros generate the events
 * with one field or none, and the two events with two fields are written out. A new event needs
 * three matching changes: its type, its place in the variant and its name at the same position in
 * the table behind `name`. Since the types are distinct, a receiver can tell events apart even
 * when their payloads are alike.
 */
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "TolvaneCore/Guide/GuideScreen.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"
#include "TolvaneMacCore/Flow/SendProgress.hpp"
#include "TolvaneMacCore/Game/GameChoice.hpp"
#include "TolvaneMacCore/Game/GameFailure.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneMacCore/Recording/FinishedClip.hpp"
#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// Every input of the participant flow: user actions, timer ticks, platform
// results and capture reports.
namespace flow_event {

// Makes an event with one payload field. `Type` is used inside the new struct, where `Name`
// already hides an outer type of the same name; that is why `SendProgress` below passes
// ::tolvane::SendProgress. A type with a comma in its template arguments would be split into two
// macro arguments and needs an alias first. The field has no default value, so a plain number or
// bool is unset unless the event is created with braces. Comparing two events needs a payload type
// that has its own ==.
#define TOLVANE_FLOW_EVENT_1(Name, Type, field)                     \
    struct Name {                                                   \
        Type field;                                                 \
        friend bool operator==(const Name&, const Name&) = default; \
    };
// Makes an event whose type is its whole message. Two values of the same event are always equal.
// Both macros are undefined again after the last event, so they do not leak into files that
// include this header.
#define TOLVANE_FLOW_EVENT_0(Name)                                  \
    struct Name {                                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    };

// Several results share a payload type: `CodeRedeemed` and `SessionRefreshed` both carry a
// session, `CodeFailed` and `RefreshFailed` both an error. The event type alone says which request
// was answered, so one must not stand in for another.
TOLVANE_FLOW_EVENT_1(Permissions, PermissionSnapshot, snapshot)
TOLVANE_FLOW_EVENT_1(CodeSubmitted, std::string, code)
TOLVANE_FLOW_EVENT_1(CodeRedeemed, SessionParameters, session)
TOLVANE_FLOW_EVENT_1(CodeFailed, PlatformError, error)
TOLVANE_FLOW_EVENT_1(SessionRefreshed, SessionParameters, session)
TOLVANE_FLOW_EVENT_1(RefreshFailed, PlatformError, error)
struct ConsentToggled {
    // The identifier and the state are what `ConsentTicks::set` takes along with the request; it
    // ignores an identifier that the request does not show.
    std::string id;
    // The state wanted, not a flip: passing the same event to `ConsentTicks::set` twice leaves the
    // same ticks as passing it once.
    bool ticked = false;
    friend bool operator==(const ConsentToggled&, const ConsentToggled&) = default;
};
// From the download on, the guide events up to `GuidePaneLeft` carry the `GuideAttempt` they
// belong to. `flow_effect::DownloadGuide` carries one as well, so a result that arrives late can
// be told from one for the current attempt.
TOLVANE_FLOW_EVENT_1(ConsentConfirmed, SessionParameters, session)
TOLVANE_FLOW_EVENT_1(ConsentFailed, PlatformError, error)
TOLVANE_FLOW_EVENT_1(SessionVerified, SessionParameters, session)
TOLVANE_FLOW_EVENT_1(SessionVerificationFailed, PlatformError, error)
TOLVANE_FLOW_EVENT_1(GuideDownloaded, GuideAttempt, attempt)
TOLVANE_FLOW_EVENT_1(GuideDownloadFailed, GuideAttempt, attempt)
TOLVANE_FLOW_EVENT_1(GuideEnded, GuideAttempt, attempt)
TOLVANE_FLOW_EVENT_1(GuidePlaybackFailed, GuideAttempt, attempt)
TOLVANE_FLOW_EVENT_1(GuideRefreshRequested, GuideAttempt, attempt)
TOLVANE_FLOW_EVENT_1(GuideTampered, GuideAttempt, attempt)
TOLVANE_FLOW_EVENT_1(GuidePaneLeft, GuideAttempt, attempt)
struct GuideTicked {
    // The default is a real tick, not an empty value, so a sender must set this field for any
    // other tick.
    GuideTick tick = GuideTick::speakLoudly;
    bool ticked = false;
    friend bool operator==(const GuideTicked&, const GuideTicked&) = default;
};
// The platform's error when the install was reported, or none.
TOLVANE_FLOW_EVENT_1(InstallSucceeded, std::optional<PlatformError>, reportError)
TOLVANE_FLOW_EVENT_1(InstallFailed, GameFailure, failure)
TOLVANE_FLOW_EVENT_1(GameLaunched, GameChoice, game)
TOLVANE_FLOW_EVENT_1(LaunchFailed, GameFailure, failure)
TOLVANE_FLOW_EVENT_1(GameStillRunning, GameChoice, game)
TOLVANE_FLOW_EVENT_1(GameChosen, GameChoice, game)
// Host-clock milliseconds of the first video frame written.
TOLVANE_FLOW_EVENT_1(FirstFrame, std::int64_t, atMs)
TOLVANE_FLOW_EVENT_1(CaptureFailed, StartFailure, failure)
TOLVANE_FLOW_EVENT_1(GameFocus, bool, frontmost)
TOLVANE_FLOW_EVENT_1(CaptureAutoStopped, StopReason, reason)
TOLVANE_FLOW_EVENT_1(CaptureFinished, FinishedClip, clip)
TOLVANE_FLOW_EVENT_1(DeliveryCredit, std::int64_t, acceptedActiveMs)
TOLVANE_FLOW_EVENT_1(SendProgress, ::tolvane::SendProgress, progress)
TOLVANE_FLOW_EVENT_1(SendFinished, DeliveryFacts, facts)
TOLVANE_FLOW_EVENT_1(SendFailed, PlatformError, error)
TOLVANE_FLOW_EVENT_1(NotesSaved, DeliveryFacts, facts)
TOLVANE_FLOW_EVENT_1(QuestionnaireSaved, DeliveryFacts, facts)
TOLVANE_FLOW_EVENT_1(FeedbackRetried, DeliveryFacts, facts)
TOLVANE_FLOW_EVENT_1(FeedbackRefused, PlatformError, error)
TOLVANE_FLOW_EVENT_0(RefreshRequested)
TOLVANE_FLOW_EVENT_0(ConsentSubmitted)
TOLVANE_FLOW_EVENT_0(BriefingAccepted)
TOLVANE_FLOW_EVENT_0(GuideWatchPressed)
TOLVANE_FLOW_EVENT_0(GuideWatchAgainPressed)
TOLVANE_FLOW_EVENT_0(GuideContinuePressed)
TOLVANE_FLOW_EVENT_0(InstallPressed)
TOLVANE_FLOW_EVENT_0(CancelInstallPressed)
TOLVANE_FLOW_EVENT_0(OpenGamePressed)
TOLVANE_FLOW_EVENT_0(GameCleanupFailed)
TOLVANE_FLOW_EVENT_0(Back)
TOLVANE_FLOW_EVENT_0(StartPressed)
TOLVANE_FLOW_EVENT_0(CountdownTick)
TOLVANE_FLOW_EVENT_0(CancelCountdown)
TOLVANE_FLOW_EVENT_0(CaptureStarted)
TOLVANE_FLOW_EVENT_0(PausePressed)
TOLVANE_FLOW_EVENT_0(ResumePressed)
TOLVANE_FLOW_EVENT_0(Tick)
TOLVANE_FLOW_EVENT_0(StopConfirmed)
TOLVANE_FLOW_EVENT_0(QuitRequested)
TOLVANE_FLOW_EVENT_0(SummaryDismissed)
TOLVANE_FLOW_EVENT_0(ContinueRecording)
TOLVANE_FLOW_EVENT_0(SendPressed)
TOLVANE_FLOW_EVENT_0(DoneDismissed)

#undef TOLVANE_FLOW_EVENT_0
#undef TOLVANE_FLOW_EVENT_1

}  // namespace flow_event

// The 38 events with a payload come first, then the 24 without.
using FlowEvent = std::variant<
    flow_event::Permissions, flow_event::CodeSubmitted, flow_event::CodeRedeemed,
    flow_event::CodeFailed, flow_event::SessionRefreshed, flow_event::RefreshFailed,
    flow_event::ConsentToggled, flow_event::ConsentConfirmed, flow_event::ConsentFailed,
    flow_event::SessionVerified, flow_event::SessionVerificationFailed, flow_event::GuideDownloaded,
    flow_event::GuideDownloadFailed, flow_event::GuideEnded, flow_event::GuidePlaybackFailed,
    flow_event::GuideRefreshRequested, flow_event::GuideTampered, flow_event::GuidePaneLeft,
    flow_event::GuideTicked, flow_event::InstallSucceeded, flow_event::InstallFailed,
    flow_event::GameLaunched, flow_event::LaunchFailed, flow_event::GameStillRunning,
    flow_event::GameChosen, flow_event::FirstFrame, flow_event::CaptureFailed,
    flow_event::GameFocus, flow_event::CaptureAutoStopped, flow_event::CaptureFinished,
    flow_event::DeliveryCredit, flow_event::SendProgress, flow_event::SendFinished,
    flow_event::SendFailed, flow_event::NotesSaved, flow_event::QuestionnaireSaved,
    flow_event::FeedbackRetried, flow_event::FeedbackRefused, flow_event::RefreshRequested,
    flow_event::ConsentSubmitted, flow_event::BriefingAccepted, flow_event::GuideWatchPressed,
    flow_event::GuideWatchAgainPressed, flow_event::GuideContinuePressed,
    flow_event::InstallPressed, flow_event::CancelInstallPressed, flow_event::OpenGamePressed,
    flow_event::GameCleanupFailed, flow_event::Back, flow_event::StartPressed,
    flow_event::CountdownTick, flow_event::CancelCountdown, flow_event::CaptureStarted,
    flow_event::PausePressed, flow_event::ResumePressed, flow_event::Tick,
    flow_event::StopConfirmed, flow_event::QuitRequested, flow_event::SummaryDismissed,
    flow_event::ContinueRecording, flow_event::SendPressed, flow_event::DoneDismissed>;

// The event's case name, e.g. "codeSubmitted".
std::string_view name(const FlowEvent& event);

namespace flow_event {
// Declared in this namespace so that argument-dependent lookup finds it: `FlowEvent` is an alias
// of std::variant, and lookup goes to std and to the namespace of the alternatives, not to
// `tolvane`. Only <iosfwd> is included here, so code that prints an event includes a full stream
// header itself.
std::ostream& operator<<(std::ostream& out, const FlowEvent& event);
// Follows the GoogleTest convention for printers, which takes the stream as a pointer; it must not
// be null.
void PrintTo(const FlowEvent& event, std::ostream* out);
}  // namespace flow_event

}  // namespace tolvane
