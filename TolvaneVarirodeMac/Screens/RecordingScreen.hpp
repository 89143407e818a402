#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneMacCore/Recording/RecordingTimeline.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

class RecorderFlow;

// What the recording screen shows for the recording and stopping stages at one instant `now`
// of the flow model's clock. Every value is computed for that same instant, so the status, the
// clocks, the buttons and the stop confirmation never disagree.
struct RecordingScreen {
    struct Input {
        FlowStage stage = FlowStage::recording;
        std::optional<RecordingTimeline> timeline;
        std::optional<std::string> gameName;
        std::optional<FlowNotice> banner;
        std::optional<PauseKind> pauseKind;
        // A resume waits for the game to come back to the front.
        bool resumePending = false;
        std::optional<SessionParameters> session;
        std::int64_t creditedMs = 0;

        static Input from(const RecorderFlow& flow);
    };

    struct Clocks {
        ScreenText recorded;
        ScreenText left;  // time still to record, or the bonus time left
        std::optional<ScreenText> pauseLeft;
        bool pauseLeftRed = false;  // the last 30 s of the pause allowance
        friend bool operator==(const Clocks&, const Clocks&) = default;
    };
    struct PauseButton {
        ScreenText title;
        bool enabled = true;
        FlowEvent sends;
        friend bool operator==(const PauseButton&, const PauseButton&) = default;
    };
    struct StopConfirmation {
        ScreenText title;
        ScreenText confirm;  // destructive; sends stopConfirmed
        ScreenText cancel;
        ScreenText message;  // empty without a timeline or a session
        friend bool operator==(const StopConfirmation&, const StopConfirmation&) = default;
    };

    bool dotRed = true;
    ScreenText status;
    std::optional<std::string> gameName;
    std::optional<Clocks> clocks;
    std::optional<ScreenText> pauseRule;
    std::optional<ScreenText> notice;  // the bell line; may be an empty text
    bool spinner = false;              // stopping: no buttons at all
    std::optional<PauseButton> pauseButton;
    std::optional<ScreenText> stopButton;  // opens the confirmation; sends nothing itself
    StopConfirmation confirmation;

    static RecordingScreen make(const Input& input, std::int64_t now);

    // The smaller notice text of the ready and recording screens; empty for notices it does not
    // cover.
    static ScreenText text(const FlowNotice& notice);
};

}  // namespace tolvane
