#pragma once

#include <optional>
#include <string>

#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// Whether the session notes were answered, as the platform reports it.
struct NotesStatus {
    std::optional<bool> answered;
    std::optional<std::string> answeredAt;  // the platform's timestamp text

    friend bool operator==(const NotesStatus&, const NotesStatus&) = default;

    static std::optional<NotesStatus> from(const std::optional<JSONValue>& value) {
        using namespace enrollment_reading;
        if (!isObject(value)) return std::nullopt;
        return NotesStatus{boolValue(member(value, "answered")),
                           stringValue(member(value, "answeredAt"))};
    }
};

}  // namespace tolvane
