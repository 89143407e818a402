/*
 * Reads the state of the questionnaire from a JSON object into independent optionals: a member
 * that is missing or mistyped empties its own field and leaves the others usable.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

struct QuestionnaireStatus {
    std::optional<bool> required;
    std::optional<bool> answered;
    std::optional<std::string> answeredAt;
    std::optional<std::int64_t> formVersion;
    std::optional<std::string> status;

    friend bool operator==(const QuestionnaireStatus&, const QuestionnaireStatus&) = default;

    static std::optional<QuestionnaireStatus> from(const std::optional<JSONValue>& value) {
        using namespace enrollment_reading;
        if (!isObject(value)) return std::nullopt;
        // Filled by position. `required` and `answered` share a type, as do `answeredAt` and
        // `status`, so a swapped pair would compile.
        return QuestionnaireStatus{
            boolValue(member(value, "required")), boolValue(member(value, "answered")),
            stringValue(member(value, "answeredAt")), int64Value(member(value, "formVersion")),
            stringValue(member(value, "status"))};
    }
};

}  // namespace tolvane
