/*
 * Reads three members of a JSON object into separate optionals, so a caller can still tell a flag
 * that was not sent from one sent as false.
 */
#pragma once

#include <optional>
#include <string>

#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// A `status` of "submitted" says the onboarding recording reached the platform.
struct OnboardingStatus {
    std::optional<bool> required;
    std::optional<bool> completed;
    std::optional<std::string> status;

    friend bool operator==(const OnboardingStatus&, const OnboardingStatus&) = default;

    static std::optional<OnboardingStatus> from(const std::optional<JSONValue>& value) {
        using namespace enrollment_reading;
        if (!isObject(value)) return std::nullopt;
        // The fields are filled by position, so these reads must keep the declaration order;
        // swapping the two booleans would still compile.
        return OnboardingStatus{boolValue(member(value, "required")),
                                boolValue(member(value, "completed")),
                                stringValue(member(value, "status"))};
    }
};

}  // namespace tolvane
