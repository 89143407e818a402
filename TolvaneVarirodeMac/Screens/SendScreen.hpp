#pragma once

#include <cstdint>
#include <locale>
#include <optional>

#include "TolvaneMacCore/Flow/SendProgress.hpp"
#include "TolvaneMacCore/Flow/SessionSummary.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

class RecorderFlow;

// What the send screen shows while the recordings are uploaded, completed and verified.
struct SendScreen {
    struct Input {
        std::optional<SessionSummary> summary;
        std::optional<SendProgress> sendProgress;  // absent: 0 % without retry

        static Input from(const RecorderFlow& flow);
    };
    struct Facts {
        ScreenText duration;
        std::optional<ScreenText> paused;
        std::optional<ScreenText> size;
        friend bool operator==(const Facts&, const Facts&) = default;
    };
    enum class Progress { bar, retrying, verifying };

    ScreenText title;
    std::optional<Facts> facts;
    Progress progress = Progress::bar;
    std::int64_t percent = 0;  // the bar's value out of 100
    ScreenText progressText;
    ScreenText memory;

    static SendScreen make(const Input& input, const std::locale& locale);
};

}  // namespace tolvane
