/*
 * Translates upload phases to their text names and back, and picks out the two phases that reject
 * the access code.
 */
#include "TolvaneCore/Upload/UploadPhase.hpp"

#include <array>
#include <utility>

namespace tolvane {

namespace {

// Both directions search this one table, so a new phase needs a row here and a larger array size.
// Without a row, rawValue() gives "idle" and uploadPhase() does not find the name.
constexpr std::array<std::pair<UploadPhase, std::string_view>, 16> names{{
    {UploadPhase::idle, "idle"},
    {UploadPhase::uploading, "uploading"},
    {UploadPhase::paused, "paused"},
    {UploadPhase::succeeded, "succeeded"},
    {UploadPhase::failed, "failed"},
    {UploadPhase::sessionExpired, "sessionExpired"},
    {UploadPhase::participationClosed, "participationClosed"},
    {UploadPhase::connectionRequired, "connectionRequired"},
    {UploadPhase::sessionRecordingDone, "sessionRecordingDone"},
    {UploadPhase::onboardingDone, "onboardingDone"},
    {UploadPhase::upgradeRequired, "upgradeRequired"},
    {UploadPhase::recordingContextChanged, "recordingContextChanged"},
    {UploadPhase::wrongPlatform, "wrongPlatform"},
    {UploadPhase::codeReplaced, "codeReplaced"},
    {UploadPhase::consentRequired, "consentRequired"},
    {UploadPhase::consentOutdated, "consentOutdated"},
}};

}  // namespace

std::string_view rawValue(UploadPhase phase) {
    for (const auto& [value, name] : names) {
        if (value == phase) return name;
    }
    return "idle";
}

std::optional<UploadPhase> uploadPhase(std::string_view rawValue) {
    for (const auto& [value, name] : names) {
        if (name == rawValue) return value;
    }
    return std::nullopt;
}

// These texts differ from the table's names: codeReplaced gives "code_replaced" here but
// "codeReplaced" from rawValue().
std::optional<std::string> codeRejection(UploadPhase phase) {
    if (phase == UploadPhase::codeReplaced) return "code_replaced";
    if (phase == UploadPhase::wrongPlatform) return "wrong_platform";
    return std::nullopt;
}

}  // namespace tolvane
