#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"

namespace tolvane {

// One problem of a typed questionnaire answer.
struct QuestionnaireIssue {
    enum class Kind { tooLong, required, notNumber, notInteger, outOfRange, unknownOption };

    Kind kind = Kind::required;
    std::int64_t allowedLength = 0;  // read only for `tooLong`

    // None for `ok`; `tooLong` carries the question's text limit (0 when it
    // has no text rule).
    static std::optional<QuestionnaireIssue> from(QuestionnaireCheck check,
                                                  const QuestionnaireQuestion& question);

    friend bool operator==(const QuestionnaireIssue&, const QuestionnaireIssue&) = default;
};

struct QuestionnaireIssues final {
    QuestionnaireIssues() = delete;

    // Each question in form order, checked with its raw answer ("" when
    // none); only questions with an issue are listed.
    static std::vector<std::pair<std::string, QuestionnaireIssue>> issues(
        const Questionnaire& form, const QuestionnaireRawAnswers& raw);
};

}  // namespace tolvane
