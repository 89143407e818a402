#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Where the upload queue stands; the raw values equal the case names.
enum class UploadPhase {
    idle,
    uploading,
    paused,
    succeeded,
    failed,
    sessionExpired,
    participationClosed,
    connectionRequired,
    sessionRecordingDone,
    onboardingDone,
    upgradeRequired,
    recordingContextChanged,
    wrongPlatform,
    codeReplaced,
    consentRequired,
    consentOutdated,
};

std::string_view rawValue(UploadPhase phase);
// Absent for any other text.
std::optional<UploadPhase> uploadPhase(std::string_view rawValue);
// "code_replaced" or "wrong_platform" for the two phases that mean the
// access code itself no longer works; absent otherwise.
std::optional<std::string> codeRejection(UploadPhase phase);

}  // namespace tolvane
