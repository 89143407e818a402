#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// When feedback was given: wall clock, millisecond precision (the time
// source's unit).
using FeedbackTime = std::chrono::sys_time<std::chrono::milliseconds>;

namespace feedback_time {

// 2001-01-01T00:00:00Z in Unix milliseconds: the feedback files count
// seconds from there.
inline constexpr std::int64_t referenceUnixMs = 978'307'200'000;

inline FeedbackTime fromUnixMs(std::int64_t unixMs) {
    return FeedbackTime(std::chrono::milliseconds(unixMs));
}
inline std::int64_t unixMs(FeedbackTime t) { return t.time_since_epoch().count(); }

// Seconds since 2001-01-01 with the milliseconds as fraction, as stored.
JSONValue storedJSON(FeedbackTime t);
// The stored number back to the millisecond; none for anything else.
std::optional<FeedbackTime> fromStoredJSON(const JSONValue& value);

// ISO 8601 internet date-time in UTC with milliseconds:
// 2026-03-01T12:00:05.250Z.
std::string iso8601(FeedbackTime t);
// ISO 8601 internet date-time with "Z" or a numeric offset, with or without
// fractional seconds; none otherwise.
std::optional<FeedbackTime> readISO8601(const std::string& text);

}  // namespace feedback_time
}  // namespace tolvane
