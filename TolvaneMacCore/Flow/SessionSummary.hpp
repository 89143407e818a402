/*
 * Holds the figures of one finished recording and compares the credited time with the required
 * time. The two checks are exact opposites: with 600000 ms required, 600000 credited meets the
 * requirement and 599999 can continue.
 */
#pragma once

#include <cstdint>
#include <string>

#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// What the summary screen shows about the last recording.
struct SessionSummary {
    std::int64_t durationMs = 0;
    std::int64_t pausedMs = 0;
    std::string filePath;
    std::int64_t fileBytes = 0;
    StopReason stopReason = StopReason::userStop;
    std::int64_t creditedMs = 0;
    std::int64_t requiredMs = 0;
    std::string gameName;

    bool requirementMet() const { return creditedMs >= requiredMs; }
    bool canContinue() const { return creditedMs < requiredMs; }

    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace tolvane
