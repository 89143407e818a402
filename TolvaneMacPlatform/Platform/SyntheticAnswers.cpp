/*
 * Builds raw answers by visiting each question's rules and taking a value out of those rules, with
 * no randomness, so the same form gives the same answers on every run.
 */
#include "TolvaneMacPlatform/Platform/SyntheticAnswers.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "TolvaneCore/Base/Overloaded.hpp"

namespace tolvane {

QuestionnaireRawAnswers SyntheticAnswers::answers(const Questionnaire& form) {
    QuestionnaireRawAnswers raw;
    for (const auto& question : form.questions) {
        std::optional<std::string> answer = std::visit(
            Overloaded{
                [](const QuestionnaireNumberRules& rules) -> std::optional<std::string> {
                    // With a minimum of 5 and a maximum of 10 the answer is 5; with the maximum
                    // alone it is 10.
                    if (rules.min) return *rules.min;
                    if (rules.max) return *rules.max;
                    return std::string("1");
                },
                [](const QuestionnaireRatingRules& rules) -> std::optional<std::string> {
                    return std::to_string(rules.max);
                },
                [](const QuestionnaireTextRules& rules) -> std::optional<std::string> {
                    // Handled before the cast, since a negative limit would turn into a huge size
                    // and let the whole phrase through.
                    if (rules.maxLength <= 0) return std::string();
                    // The phrase is ASCII, so bytes and characters agree.
                    const auto length = static_cast<std::size_t>(rules.maxLength);
                    // The phrase has 21 characters: a limit of 9 gives "synthetic", a limit of 50
                    // all of it.
                    return std::string(phrase.substr(0, std::min(length, phrase.size())));
                },
                [](const QuestionnaireOptionsRules& rules) -> std::optional<std::string> {
                    if (rules.options.empty()) return std::nullopt;
                    return rules.options.front().id;
                },
            },
            question.rules);
        if (answer) raw[question.id] = std::move(*answer);
    }
    return raw;
}

}  // namespace tolvane
