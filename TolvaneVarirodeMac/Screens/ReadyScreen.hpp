#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreen.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

class RecorderFlow;

// What the ready screen shows on the ready, countdown and starting stages.
struct ReadyScreen {
    struct Input {
        FlowStage stage = FlowStage::ready;
        std::optional<std::string> gameName;
        std::optional<SessionParameters> session;
        std::int64_t creditedMs = 0;
        std::int64_t countdownLeft = 0;
        std::optional<FlowNotice> banner;

        static Input from(const RecorderFlow& flow);
    };
    enum class Bottom { ready, countdown, starting };

    ScreenText title;
    std::optional<ScreenText> gameLine;
    std::optional<ScreenText> required;
    std::optional<ScreenText> credited;
    ScreenText hint;
    std::optional<ScreenText> notice;  // red warning line
    Bottom bottom = Bottom::ready;
    ScreenText countdown;   // countdown: "ready.countdown" with the seconds left
    ScreenText backTitle;   // ready: sends back
    ScreenText startTitle;  // ready: sends startPressed; default action

    static ReadyScreen make(const Input& input, const SharedNoticeText& shared);
};

}  // namespace tolvane
