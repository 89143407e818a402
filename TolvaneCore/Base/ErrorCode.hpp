/*
 * Gives the error codes one spelling as text constants, with a helper that groups two of them. The
 * constants are plain C strings: comparing one with a std::string compares the text, but ==
 * between two of them compares pointers. Some code spells the same texts out itself, such as the
 * terminal list in UploadPolicy.cpp, so a changed value must be changed there too.
 */
#pragma once

#include <optional>
#include <string>

namespace tolvane {

// The wire error codes that the core produces or compares against.
struct ErrorCode final {
    ErrorCode() = delete;

    static constexpr const char* sessionExpired = "session_expired";
    // This code and the next also end an upload-queue run, as both are in UploadPolicy's terminal
    // list.
    static constexpr const char* codeReplaced = "code_replaced";
    static constexpr const char* wrongPlatform = "wrong_platform";
    static constexpr const char* codeNotReady = "code_not_ready";
    static constexpr const char* participationClosed = "participation_closed";
    static constexpr const char* onboardingDone = "onboarding_done";
    static constexpr const char* sessionRecordingDone = "session_recording_done";
    static constexpr const char* testConcluded = "test_concluded";
    static constexpr const char* playWindowEnded = "play_window_ended";
    static constexpr const char* recordingContextChanged = "recording_context_changed";
    static constexpr const char* questionnaireOutdated = "questionnaire_outdated";
    static constexpr const char* sessionNotDone = "session_not_done";
    static constexpr const char* minimumNotMet = "minimum_not_met";
    static constexpr const char* consentRequired = "consent_required";
    static constexpr const char* consentOutdated = "consent_outdated";
    static constexpr const char* upgradeRequired = "upgrade_required";
    static constexpr const char* developmentConnectionRequired = "development_connection_required";
    static constexpr const char* invalidResponse = "invalid_response";
    static constexpr const char* network = "network";
    static constexpr const char* cancelled = "cancelled";
    static constexpr const char* unexpected = "unexpected";
    static constexpr const char* notFound = "not_found";
    static constexpr const char* installUnavailable = "install_unavailable";
    // ServerConfig.cpp throws this text as a literal, so the two must stay equal.
    static constexpr const char* invalidConfig = "invalid_config";
    // Refusals the recorder session makes itself, before or instead of a request.
    static constexpr const char* operationInProgress = "operation_in_progress";
    static constexpr const char* codeFormat = "code_format";
    static constexpr const char* serverUnsupported = "server_unsupported";
    // Unlike consentRequired and consentOutdated, this one is not among the codes that end an
    // upload-queue run.
    static constexpr const char* consentIncomplete = "consent_incomplete";

    // The codes with which the platform says the access code no longer
    // stands: "code_replaced" and "wrong_platform".
    static bool isCodeRejection(const std::optional<std::string>& code);
};

}  // namespace tolvane
