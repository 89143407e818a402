#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// One answer to one question of the questionnaire.
struct QuestionnaireAnswer {
    // A decimal text in any spelling QuestionnaireDecimal accepts; written to
    // the platform as its canonical decimal, so 2.5 and 2.50 arrive alike.
    struct Number {
        std::string text;
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Rating {
        std::int64_t value = 0;
        friend bool operator==(const Rating&, const Rating&) = default;
    };
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Option {
        std::string id;
        friend bool operator==(const Option&, const Option&) = default;
    };
    using Value = std::variant<Number, Rating, Text, Option>;

    std::string questionId;  // the question's id exactly as the form has it
    Value value;

    // {"questionId":...,"value":...} with no white space, members in that
    // order; a number value unquoted. Throws APIError "invalid_request" for a
    // number text that is not an acceptable decimal.
    std::string encodedForWire() const;

    // Stored form: {"questionId": s, "value": {"<case>": {"_0": payload}}}.
    // Reading throws FeedbackDecodingError.
    JSONValue storedJSON() const;
    static QuestionnaireAnswer fromStoredJSON(const JSONValue& value);

    friend bool operator==(const QuestionnaireAnswer&, const QuestionnaireAnswer&) = default;
};

}  // namespace tolvane
