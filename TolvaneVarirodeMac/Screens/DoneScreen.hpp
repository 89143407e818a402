#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

// What the done screen shows: the receipt, the credited time, the local files, pending
// feedback with its retry, and the way out.
struct DoneScreen {
    struct Input {
        std::optional<DeliveryFacts> deliveryFacts;  // absent: an empty value
        std::optional<FeedbackFailure> failure;
        bool busy = false;
    };
    struct Line {
        ScreenText text;
        ScreenTint tint = ScreenTint::primary;
        bool warning = false;  // drawn with the warning symbol
        friend bool operator==(const Line&, const Line&) = default;
    };

    ScreenText title;
    ScreenText body;
    bool received = false;              // the green "delivery.received" line
    std::optional<ScreenText> receipt;  // selectable
    std::optional<ScreenText> time;
    std::optional<Line> files;
    std::optional<Line> notesPending;
    std::optional<Line> questionnairePending;
    std::optional<ScreenText> failure;
    std::optional<URL> contact;
    std::optional<ScreenText> retryTitle;  // calls retryFeedback
    bool retryEnabled = false;
    bool spinner = false;
    ScreenText doneTitle;  // sends doneDismissed; default action

    static DoneScreen make(const Input& input);

    // The one text of a feedback failure, shared with the notes and questionnaire screens.
    static ScreenText text(const FeedbackFailure& failure);
    // A short duration, not localised: whole minutes and " min" from one minute on, else whole
    // seconds and " s".
    static std::string counted(std::int64_t ms);
};

}  // namespace tolvane
