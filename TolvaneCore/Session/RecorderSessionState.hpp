#pragma once

#include <optional>
#include <string>

#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Session/RecorderOperation.hpp"
#include "TolvaneCore/Upload/UploadProgress.hpp"

namespace tolvane {

// What the recorder session publishes to its delegate. Holds no token.
struct RecorderSessionState {
    std::optional<EnrollmentView> view;          // the last adopted view
    std::optional<RecorderOperation> operation;  // the exclusive operation in progress
    bool hasToken = false;
    std::optional<std::string> rejection;  // "code_replaced" or "wrong_platform"
    std::optional<std::string>
        closure;  // "participation_closed", "session_recording_done", "onboarding_done"
    bool onboardingInReview = false;  // with closure "onboarding_done"
    std::optional<UploadProgress> upload;

    bool needsCode() const { return !hasToken; }
    bool isBusy() const { return operation.has_value(); }

    friend bool operator==(const RecorderSessionState&, const RecorderSessionState&) = default;
};

}  // namespace tolvane
