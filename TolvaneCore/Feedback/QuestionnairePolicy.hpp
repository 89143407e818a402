#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnaireAnswer.hpp"

namespace tolvane {

// The outcome of checking one raw answer.
enum class QuestionnaireCheck {
    ok,
    missing,
    notNumber,
    notInteger,
    outOfRange,
    tooLong,
    unknownOption
};

// What the questionnaire outbox does after a failed delivery.
enum class QuestionnaireFailure { keepAndRetry, drop, refetch, invalid, upgrade };

// Question id -> the text the participant typed or chose, untrimmed. A
// question without an entry counts as the empty text.
using QuestionnaireRawAnswers = std::map<std::string, std::string>;

// Pure rules that turn raw questionnaire input into answers. Number answers
// and bounds are compared as exact decimals.
struct QuestionnairePolicy {
    QuestionnairePolicy() = delete;

    static QuestionnaireCheck check(const QuestionnaireQuestion& question, std::string_view raw);
    static bool complete(const Questionnaire& form, const QuestionnaireRawAnswers& raw);
    static std::optional<std::string> firstInvalid(const Questionnaire& form,
                                                   const QuestionnaireRawAnswers& raw);
    // The answers in form order; blank answers to optional questions are left
    // out. Throws APIError "invalid_request" when any question fails.
    static std::vector<QuestionnaireAnswer> answers(const Questionnaire& form,
                                                    const QuestionnaireRawAnswers& raw);
    // The raw answers of the old form that still fit the new one.
    static QuestionnaireRawAnswers reconcile(const Questionnaire& newForm,
                                             const Questionnaire& oldForm,
                                             const QuestionnaireRawAnswers& raw);
    static QuestionnaireFailure afterFailure(std::string_view code);

    struct Checked {
        QuestionnaireCheck check = QuestionnaireCheck::ok;
        std::optional<QuestionnaireAnswer::Value> value;
    };
    static Checked checked(const QuestionnaireQuestion& question, std::string_view raw);
};

}  // namespace tolvane
