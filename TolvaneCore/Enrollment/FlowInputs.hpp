#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// The facts about the stored enrollment from which the next step is chosen.
struct FlowInputs final {
    bool hasEnrollment = false;
    // The participation's state on the platform: "withdrawn", "submitted",
    // "redeemed", "consented", "installed" or another.
    std::optional<std::string> serverState;
    bool introSeen = false;
    bool consentConfirmed = false;
    bool hasReceipt = false;
    bool submitPending = false;
    bool recordMore = false;
    bool recording = false;
    std::int64_t localActiveMs = 0;
    // 0 or less: no minimum.
    std::int64_t minimumActiveMs = 0;
    bool serverRecordingComplete = false;
    bool guideRequired = false;
    bool guideDone = false;

    friend bool operator==(const FlowInputs&, const FlowInputs&) = default;
};

}  // namespace tolvane
