#pragma once

#include <optional>
#include <string>

namespace tolvane {

// The participation and recording context a capture was made for.
struct RecordingBinding {
    std::string participationId;
    std::optional<std::string> recordingContextId;  // absent when the view has none
    bool isOnboarding = false;

    friend bool operator==(const RecordingBinding&, const RecordingBinding&) = default;
};

}  // namespace tolvane
