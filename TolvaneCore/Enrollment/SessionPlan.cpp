/*
 * Reads the recording plan and, nested under "daily", the day's allowance. Both readers give
 * nothing unless they get an object, and an unusable allowance leaves just `daily` empty while the
 * plan's other figures stand.
 */
#include "TolvaneCore/Enrollment/SessionPlan.hpp"

#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"

namespace tolvane {

using namespace enrollment_reading;

std::optional<DailyRecordingAllowance> DailyRecordingAllowance::from(
    const std::optional<JSONValue>& value) {
    if (!isObject(value)) return std::nullopt;
    const auto read = [&](const char* key) { return int64Value(member(value, key)); };
    // Ten fields of one type are filled by position, so the keys must follow the declaration
    // order; the compiler cannot notice a swap.
    return DailyRecordingAllowance{
        read("limitMs"),           read("remainingMs"),    read("roundRemainingMs"),
        read("dayStartUnixMs"),    read("renewsAtUnixMs"), read("sessionNumber"),
        read("sessionAcceptedMs"), read("sessionBaseMs"),  read("sessionBonusMs"),
        read("nextClipLimitMs"),
    };
}

std::optional<SessionPlan> SessionPlan::from(const std::optional<JSONValue>& value) {
    if (!isObject(value)) return std::nullopt;
    return SessionPlan{
        int64Value(member(value, "totalMinutes")),
        int64Value(member(value, "sessionMinutes")),
        int64Value(member(value, "recordedMs")),
        int64Value(member(value, "missingMs")),
        boolValue(member(value, "complete")),
        DailyRecordingAllowance::from(member(value, "daily")),
    };
}

}  // namespace tolvane
