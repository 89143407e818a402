#pragma once

#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"

namespace tolvane {

// A valid answer for every question of a server-defined questionnaire, for
// the DEV self-tests that run without a participant.
struct SyntheticAnswers final {
    SyntheticAnswers() = delete;

    static constexpr std::string_view phrase = "synthetic test answer";

    // Required or not, each question gets its rules' answer: a number's
    // minimum, else its maximum, else "1"; a rating's maximum; the phrase cut
    // to the text limit; the first option's id. An options question without
    // options gets none. A later question with the same id wins.
    static QuestionnaireRawAnswers answers(const Questionnaire& form);
};

}  // namespace tolvane
