/*
 * Gives each event a fixed name through a table indexed by the variant's position. Streaming and
 * `PrintTo` write that name only, so payloads such as a submitted code do not appear in the
 * output.
 */
#include "TolvaneMacCore/Flow/FlowEvent.hpp"

#include <array>
#include <ostream>

namespace tolvane {

namespace {
// The order must match the alternatives of `FlowEvent`: index 0 is "permissions", index 38 is
// "refreshRequested", the first without a payload, and index 61 is the last. Too many names fail
// to compile, but a missing one leaves an empty entry at the end and a swapped pair goes
// unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<FlowEvent>> eventNames = {
    "permissions",
    "codeSubmitted",
    "codeRedeemed",
    "codeFailed",
    "sessionRefreshed",
    "refreshFailed",
    "consentToggled",
    "consentConfirmed",
    "consentFailed",
    "sessionVerified",
    "sessionVerificationFailed",
    "guideDownloaded",
    "guideDownloadFailed",
    "guideEnded",
    "guidePlaybackFailed",
    "guideRefreshRequested",
    "guideTampered",
    "guidePaneLeft",
    "guideTicked",
    "installSucceeded",
    "installFailed",
    "gameLaunched",
    "launchFailed",
    "gameStillRunning",
    "gameChosen",
    "firstFrame",
    "captureFailed",
    "gameFocus",
    "captureAutoStopped",
    "captureFinished",
    "deliveryCredit",
    "sendProgress",
    "sendFinished",
    "sendFailed",
    "notesSaved",
    "questionnaireSaved",
    "feedbackRetried",
    "feedbackRefused",
    "refreshRequested",
    "consentSubmitted",
    "briefingAccepted",
    "guideWatchPressed",
    "guideWatchAgainPressed",
    "guideContinuePressed",
    "installPressed",
    "cancelInstallPressed",
    "openGamePressed",
    "gameCleanupFailed",
    "back",
    "startPressed",
    "countdownTick",
    "cancelCountdown",
    "captureStarted",
    "pausePressed",
    "resumePressed",
    "tick",
    "stopConfirmed",
    "quitRequested",
    "summaryDismissed",
    "continueRecording",
    "sendPressed",
    "doneDismissed",
};
}  // namespace

// The view points at a string literal, so it stays valid after the event is gone. The event must
// hold a value, since a valueless variant has no index within the table.
std::string_view name(const FlowEvent& event) { return eventNames[event.index()]; }

namespace flow_event {
std::ostream& operator<<(std::ostream& out, const FlowEvent& event) { return out << name(event); }
void PrintTo(const FlowEvent& event, std::ostream* out) { *out << name(event); }
}  // namespace flow_event

}  // namespace tolvane
