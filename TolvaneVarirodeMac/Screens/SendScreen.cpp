/*
 * Turns the flow's summary and upload progress into the texts and state that the send screen
 * draws. Input::from takes the two values out of the flow, and make works from them and the locale
 * alone, without reaching back to the flow or to a widget.
 */
#include "TolvaneVarirodeMac/Screens/SendScreen.hpp"

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

SendScreen::Input SendScreen::Input::from(const RecorderFlow& flow) {
    return Input{flow.summary(), flow.sendProgress()};
}

SendScreen SendScreen::make(const Input& in, const std::locale& locale) {
    SendScreen screen;
    screen.title = ScreenText::of("send.title");
    // Without a summary there are no facts at all; a pause or size of zero drops just that entry.
    if (in.summary) {
        Facts facts;
        facts.duration =
            ScreenText::of("sum.duration", RecordingPolicy::formatDuration(in.summary->durationMs));
        if (in.summary->pausedMs > 0) {
            facts.paused =
                ScreenText::of("sum.paused", RecordingPolicy::formatDuration(in.summary->pausedMs));
        }
        if (in.summary->fileBytes > 0) {
            facts.size =
                ScreenText::of("sum.size", ScreenNumbers::fileSize(in.summary->fileBytes, locale));
        }
        screen.facts = facts;
    }
    const SendProgress progress = in.sendProgress.value_or(SendProgress(0));
    screen.percent = progress.percent;
    // A retry wins over the percentage: at 100 with a retry the screen says retrying. Without one,
    // 99 still shows the bar and 100 switches to verifying.
    if (progress.retry) {
        screen.progress = Progress::retrying;
        screen.progressText = ScreenText::of("send.retrying", progress.retry->attempt,
                                             progress.retry->total, progress.retry->waitSeconds);
    } else if (progress.percent > 99) {
        screen.progress = Progress::verifying;
        screen.progressText = ScreenText::of("send.verifying");
    } else {
        screen.progress = Progress::bar;
        screen.progressText = ScreenText::of("send.progress", progress.percent);
    }
    screen.memory = ScreenText::of("code.memory");
    return screen;
}

}  // namespace tolvane
