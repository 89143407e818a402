#pragma once

#include <cstdint>
#include <optional>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// Today's recording allowance. `...UnixMs` are wall-clock times, the other
// `...Ms` durations; `sessionNumber` is a count. Nothing is clamped.
struct DailyRecordingAllowance {
    std::optional<std::int64_t> limitMs;
    std::optional<std::int64_t> remainingMs;
    std::optional<std::int64_t> roundRemainingMs;
    std::optional<std::int64_t> dayStartUnixMs;
    std::optional<std::int64_t> renewsAtUnixMs;
    std::optional<std::int64_t> sessionNumber;
    std::optional<std::int64_t> sessionAcceptedMs;
    std::optional<std::int64_t> sessionBaseMs;
    std::optional<std::int64_t> sessionBonusMs;
    std::optional<std::int64_t> nextClipLimitMs;

    friend bool operator==(const DailyRecordingAllowance&,
                           const DailyRecordingAllowance&) = default;

    // Nothing unless the value is an object; mistyped members stay absent.
    static std::optional<DailyRecordingAllowance> from(const std::optional<JSONValue>& value);
};

struct SessionPlan {
    std::optional<std::int64_t> totalMinutes;
    std::optional<std::int64_t> sessionMinutes;
    std::optional<std::int64_t> recordedMs;
    std::optional<std::int64_t> missingMs;
    // Whether the platform counts the recording obligation as met; only a
    // JSON boolean is taken.
    std::optional<bool> complete;
    std::optional<DailyRecordingAllowance> daily;

    friend bool operator==(const SessionPlan&, const SessionPlan&) = default;

    static std::optional<SessionPlan> from(const std::optional<JSONValue>& value);
};

}  // namespace tolvane
