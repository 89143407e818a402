/*
 * Turns the recorder flow's state into the texts and the bottom row of the screen shown before
 * recording. Input::from copies what is needed out of the flow, and make works from that copy and
 * the shared notice callback alone, so it can be run without a flow.
 */
#include "TolvaneVarirodeMac/Screens/ReadyScreen.hpp"

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreen.hpp"

namespace tolvane {

ReadyScreen::Input ReadyScreen::Input::from(const RecorderFlow& flow) {
    Input input;
    input.stage = flow.stage();
    if (flow.game()) input.gameName = flow.game()->name;
    input.session = flow.session();
    input.creditedMs = flow.creditedMs();
    input.countdownLeft = flow.countdownLeft();
    input.banner = flow.banner();
    return input;
}

ReadyScreen ReadyScreen::make(const Input& in, const SharedNoticeText& shared) {
    ReadyScreen screen;
    screen.title = ScreenText::of("ready.title");
    if (in.gameName) screen.gameLine = ScreenText::of("brief.game", *in.gameName);
    if (in.session) {
        screen.required = ScreenText::of(
            "ready.required",
            RecordingPolicy::formatDuration(in.session->plan(in.creditedMs).nominalMs));
        // Below one millisecond of credit the line is left out, so a first recording shows no zero
        // duration.
        if (in.creditedMs >= 1) {
            screen.credited =
                ScreenText::of("ready.credited", RecordingPolicy::formatDuration(in.creditedMs));
        }
    }
    screen.hint = ScreenText::of("ready.hint");
    if (in.banner) {
        // A failed session check on the starting stage brings the participant back here with
        // that error's notice (offline, requestFailed...), which the recording screen's smaller
        // mapping leaves empty: those take the shared wording.
        ScreenText text = RecordingScreen::text(*in.banner);
        // The recording screen's wording wins; the callback is asked only when that wording is
        // empty and a callback was given.
        if (text.empty() && shared) text = shared(*in.banner);
        screen.notice = text;
    }
    switch (in.stage) {
        case FlowStage::countdown:
            screen.bottom = Bottom::countdown;
            screen.countdown = ScreenText::of("ready.countdown", in.countdownLeft);
            break;
        case FlowStage::starting:
            screen.bottom = Bottom::starting;
            break;
        // Any other stage shows the ready row, with its back and start buttons.
        default:
            screen.bottom = Bottom::ready;
            break;
    }
    // Without a session this is false, so the button offers a change of game.
    const bool delivers = in.session && in.session->deliversGame();
    screen.backTitle = ScreenText::of(delivers ? "common.back" : "ready.changeGame");
    screen.startTitle = ScreenText::of("rec.start");
    return screen;
}

}  // namespace tolvane
