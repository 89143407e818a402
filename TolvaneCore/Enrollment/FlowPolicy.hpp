#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Enrollment/FlowInputs.hpp"
#include "TolvaneCore/Enrollment/FlowStep.hpp"

namespace tolvane {

struct Enrollment;

// Pure decisions shared by the platform client and the mobile journey.
struct FlowPolicy final {
    FlowPolicy() = delete;

    // "pt", "es" or "en" from the first subtag of a language tag such as
    // "pt-BR" or "es_419"; "en" for anything else or no tag.
    static std::string apiLanguage(const std::optional<std::string>& languageTag);

    // The next screen; never notes, questionnaire or blocked.
    static FlowStep step(const FlowInputs& inputs);

    // With no minimum, one millisecond of recording is still needed.
    static bool meetsMinimum(std::int64_t activeMs, std::int64_t minimumMs);
    static std::int64_t remainingMs(std::int64_t activeMs, std::int64_t minimumMs);
    static bool questionnaireFollowsDelivery(const FlowInputs& inputs, bool questionnairePending,
                                             bool notesPending);
    // Steps whose screen shows the code, consent or answers.
    static bool isSensitive(FlowStep step);

    // Whether the participant must type an access code again: always after a
    // rejected code, never once the work is finished (a receipt, nothing left
    // to send or answer), otherwise when the token is missing or expired.
    // Defined in Enrollment.cpp, beside the record it reads.
    static bool needsReauth(const Enrollment& record, bool viewHasReceipt, std::int64_t nowUnixMs,
                            bool reauthRequired, bool questionnairePending, bool uploadPending);
};

}  // namespace tolvane
