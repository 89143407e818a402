#pragma once

#include <optional>

#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/SessionSummary.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

class RecorderFlow;

// What the summary screen shows of a finished recording and which next steps it offers.
struct SummaryScreen {
    struct Input {
        std::optional<SessionSummary> summary;
        std::optional<DeliveryFacts> deliveryFacts;
        // The last send failed in a way that needs another access code.
        bool needsReauthentication = false;
        // The production platform client: only it can send recordings.
        bool canSend = false;

        static Input from(const RecorderFlow& flow, bool needsReauthentication, bool canSend);
    };

    bool empty = true;  // no summary: nothing at all, no button
    ScreenText title;
    ScreenText reason;
    ScreenText duration;
    std::optional<ScreenText> paused;
    std::optional<ScreenText> file;
    std::optional<ScreenText> size;
    bool requirementMet = false;
    ScreenText requirement;  // green "sum.met" or orange "sum.missing"
    bool noFile = false;
    // The delivery status block of the last attempt (production client), else "sum.localOnly".
    bool deliveryStatus = false;
    std::optional<ScreenText> localOnly;

    bool revealEnabled = false;  // calls revealRecording
    bool again = false;          // calls continueRecording
    bool send = false;           // sends sendPressed
    ScreenText doneTitle;        // sends summaryDismissed

    static SummaryScreen make(const Input& input, const std::locale& locale);

    static ScreenText text(StopReason reason);
};

}  // namespace tolvane
