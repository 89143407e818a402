/*
 * Turns the policy's check results into issues that a form can show. `issues` walks the form, has
 * each answer checked, and passes the result to `from`, which maps it to an issue or to none.
 */
#include "TolvaneMacCore/Flow/QuestionnaireIssue.hpp"

namespace tolvane {

std::optional<QuestionnaireIssue> QuestionnaireIssue::from(QuestionnaireCheck check,
                                                           const QuestionnaireQuestion& question) {
    switch (check) {
        case QuestionnaireCheck::ok:
            return std::nullopt;
        case QuestionnaireCheck::missing:
            return QuestionnaireIssue{Kind::required, 0};
        case QuestionnaireCheck::notNumber:
            return QuestionnaireIssue{Kind::notNumber, 0};
        case QuestionnaireCheck::notInteger:
            return QuestionnaireIssue{Kind::notInteger, 0};
        case QuestionnaireCheck::outOfRange:
            return QuestionnaireIssue{Kind::outOfRange, 0};
        case QuestionnaireCheck::unknownOption:
            return QuestionnaireIssue{Kind::unknownOption, 0};
        // Only this case needs the question itself: with a `maxLength` of 200 the issue carries
        // 200.
        case QuestionnaireCheck::tooLong: {
            const auto* text = std::get_if<QuestionnaireQuestion::TextRules>(&question.rules);
            return QuestionnaireIssue{Kind::tooLong, text ? text->maxLength : 0};
        }
    }
    // Reached only if `check` holds a value outside the listed cases.
    return std::nullopt;
}

std::vector<std::pair<std::string, QuestionnaireIssue>> QuestionnaireIssues::issues(
    const Questionnaire& form, const QuestionnaireRawAnswers& raw) {
    std::vector<std::pair<std::string, QuestionnaireIssue>> out;
    // The loop follows the form, not the answers, so a raw answer whose id is not in the form is
    // ignored.
    for (const auto& question : form.questions) {
        const auto found = raw.find(question.id);
        const std::string answer = found == raw.end() ? std::string() : found->second;
        if (const auto issue =
                QuestionnaireIssue::from(QuestionnairePolicy::check(question, answer), question)) {
            out.emplace_back(question.id, *issue);
        }
    }
    return out;
}

}  // namespace tolvane
