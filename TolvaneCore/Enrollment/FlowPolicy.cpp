/*
 * Chooses the next screen from the stored facts in FlowInputs and answers small questions about
 * language, recording time and sensitive screens. Each function works from its arguments alone, so
 * equal inputs give equal answers. The step choice is a ladder in which the first matching test
 * returns, so the order of its lines decides which fact wins.
 */
#include "TolvaneCore/Enrollment/FlowPolicy.hpp"

#include <algorithm>
#include <string_view>

#include "HostKit/Text/ASCII.hpp"

namespace tolvane {
namespace {

// Same order as the FlowStep enumerators and allFlowSteps: rawValue indexes by enum value, and
// flowStep turns an index back into a step.
constexpr std::array<std::string_view, 12> rawValues = {
    "accessCode", "intro", "consent",       "guide", "install",   "record",
    "submit",     "notes", "questionnaire", "done",  "withdrawn", "blocked",
};

}  // namespace

std::string_view rawValue(FlowStep step) { return rawValues[static_cast<std::size_t>(step)]; }

std::optional<FlowStep> flowStep(std::string_view rawValue) {
    for (std::size_t i = 0; i < rawValues.size(); ++i) {
        if (rawValues[i] == rawValue) return allFlowSteps[i];
    }
    return std::nullopt;
}

std::string FlowPolicy::apiLanguage(const std::optional<std::string>& languageTag) {
    if (!languageTag) return "en";
    const std::string& tag = *languageTag;
    // Leading separators are skipped: "_pt-BR" gives begin 1 and end 3, hence "pt". A tag that is
    // empty or only separators leaves first empty and ends as "en".
    const std::size_t begin = tag.find_first_not_of("-_");
    std::string first;
    if (begin != std::string::npos) {
        const std::size_t end = tag.find_first_of("-_", begin);
        first = tag.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    // ASCII folding is enough: no other letter lower-cases to p, t, e or s.
    first = ASCII::lowercased(first);
    if (first == "pt" || first == "es") return first;
    return "en";
}

FlowStep FlowPolicy::step(const FlowInputs& in) {
    const auto stateIs = [&](const char* state) {
        return in.serverState && *in.serverState == state;
    };
    if (!in.hasEnrollment) return FlowStep::accessCode;
    if (stateIs("withdrawn")) return FlowStep::withdrawn;
    if (in.hasReceipt || stateIs("submitted")) return FlowStep::done;
    // Stands before the intro and consent tests, so a recording the platform counts as complete
    // goes to submit even when those flags are unset. A running recording holds it back.
    if (in.serverRecordingComplete && !in.recording) return FlowStep::submit;
    if (!in.introSeen) return FlowStep::intro;
    if (!in.serverState || !in.consentConfirmed || stateIs("redeemed")) return FlowStep::consent;
    if (stateIs("consented"))
        return in.guideRequired && !in.guideDone ? FlowStep::guide : FlowStep::install;
    if (stateIs("installed")) {
        // After installation the guide is shown only while nothing is recorded, running or waiting
        // to be sent.
        if (in.guideRequired && !in.guideDone && !in.recording && !in.submitPending &&
            in.localActiveMs == 0) {
            return FlowStep::guide;
        }
        if (in.submitPending) return FlowStep::submit;
        if (in.recording || in.recordMore) return FlowStep::record;
        // With a minimum of 600000, 599999 ms still gives record and 600000 gives submit.
        if (in.minimumActiveMs > 0)
            return in.localActiveMs >= in.minimumActiveMs ? FlowStep::submit : FlowStep::record;
        return in.localActiveMs > 0 ? FlowStep::submit : FlowStep::record;
    }
    return FlowStep::consent;
}

bool FlowPolicy::meetsMinimum(std::int64_t activeMs, std::int64_t minimumMs) {
    return activeMs >= std::max<std::int64_t>(minimumMs, 1);
}

std::int64_t FlowPolicy::remainingMs(std::int64_t activeMs, std::int64_t minimumMs) {
    const std::int64_t active = std::max<std::int64_t>(activeMs, 0);
    // Past this line the minimum exceeds a non-negative active time, so the subtraction cannot
    // overflow: -5 and 1000 give 1000.
    if (minimumMs <= active) return 0;  // also every negative minimum
    return minimumMs - active;
}

bool FlowPolicy::questionnaireFollowsDelivery(const FlowInputs& inputs, bool questionnairePending,
                                              bool notesPending) {
    // Needs the receipt itself; the state "submitted", which is enough for done in step, does not
    // count here.
    if (!inputs.hasEnrollment || (inputs.serverState && *inputs.serverState == "withdrawn") ||
        !inputs.hasReceipt) {
        return false;
    }
    return questionnairePending && !notesPending;
}

bool FlowPolicy::isSensitive(FlowStep step) {
    switch (step) {
        case FlowStep::accessCode:
        case FlowStep::consent:
        case FlowStep::install:
        case FlowStep::notes:
        case FlowStep::questionnaire:
            return true;
        default:
            return false;
    }
}

}  // namespace tolvane
