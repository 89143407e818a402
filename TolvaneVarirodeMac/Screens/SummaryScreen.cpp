/*
 * Turns a finished session's summary, its delivery facts and two flags into plain values: the
 * texts the screen shows and the steps it offers. `from` gathers that input from the flow, `make`
 * derives the screen from it and the locale, and `text` picks the message for the stop reason.
 * Nothing is kept between calls, so equal input gives an equal screen and a changed input needs a
 * new `make`.
 */
#include "TolvaneVarirodeMac/Screens/SummaryScreen.hpp"

#include <filesystem>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Base/Saturating.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

SummaryScreen::Input SummaryScreen::Input::from(const RecorderFlow& flow,
                                                bool needsReauthentication, bool canSend) {
    return Input{flow.summary(), flow.deliveryFacts(), needsReauthentication, canSend};
}

SummaryScreen SummaryScreen::make(const Input& in, const std::locale& locale) {
    SummaryScreen screen;
    // The defaults stand here: `empty` stays true and the button flags stay false.
    if (!in.summary) return screen;
    const SessionSummary& s = *in.summary;
    screen.empty = false;
    screen.title = ScreenText::of("sum.title");
    screen.reason = text(s.stopReason);
    screen.duration = ScreenText::of("sum.duration", RecordingPolicy::formatDuration(s.durationMs));
    if (s.pausedMs >= 1) {
        screen.paused = ScreenText::of("sum.paused", RecordingPolicy::formatDuration(s.pausedMs));
    }
    if (!s.filePath.empty()) {
        const std::filesystem::path path(s.filePath);
        // Only the last folder and the file name are shown: "/a/b/clip.mp4" reads "b/clip.mp4".
        screen.file = ScreenText::of(
            "sum.file", path.parent_path().filename().string() + "/" + path.filename().string());
        screen.size = ScreenText::of("sum.size", ScreenNumbers::fileSize(s.fileBytes, locale));
    }
    screen.requirementMet = s.requirementMet();
    // An unmet requirement names what is still missing: 60,000 ms required and 45,000 ms credited
    // show 15,000 ms.
    screen.requirement =
        screen.requirementMet
            ? ScreenText::of("sum.met")
            : ScreenText::of("sum.missing", RecordingPolicy::formatDuration(
                                                saturating::sub(s.requiredMs, s.creditedMs)));
    screen.noFile = s.filePath.empty();
    screen.deliveryStatus = in.canSend;
    if (!in.canSend) screen.localOnly = ScreenText::of("sum.localOnly");

    screen.revealEnabled = !s.filePath.empty();
    // With the production client the platform decides whether another clip is owed: the
    // button waits for facts of a send that came back short of the minimum.
    screen.again =
        s.canContinue() && (!in.canSend || (in.deliveryFacts && !in.deliveryFacts->minimumReached));
    // A needed access code withholds sending, and the last button then changes its title too.
    screen.send = in.canSend && !in.needsReauthentication;
    screen.doneTitle = ScreenText::of(in.needsReauthentication ? "code.hold.other" : "sum.done");
    return screen;
}

// Keys can't be built from the enumerator names: `timeLimit` reads "reason.grace_expired".
ScreenText SummaryScreen::text(StopReason reason) {
    switch (reason) {
        case StopReason::userStop:
            return ScreenText::of("reason.user_stop");
        case StopReason::timeLimit:
            return ScreenText::of("reason.grace_expired");
        case StopReason::pauseTimeout:
            return ScreenText::of("reason.pause_timeout");
        case StopReason::permissionRevoked:
            return ScreenText::of("reason.capture_revoked");
        case StopReason::maxSize:
            return ScreenText::of("reason.max_size");
        case StopReason::storageLow:
            return ScreenText::of("reason.storage_low");
        case StopReason::appExited:
            return ScreenText::of("reason.app_exited");
        case StopReason::writerError:
        case StopReason::processInterrupted:
        case StopReason::streamError:
        case StopReason::formatChanged:
            return ScreenText::of("reason.interrupted");
    }
    // Reached only by a value outside the listed enumerators.
    return ScreenText::of("reason.interrupted");
}

}  // namespace tolvane
