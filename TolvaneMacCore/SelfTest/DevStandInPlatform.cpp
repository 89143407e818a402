/*
 * Answers an access code with fixed parameters built in memory. make is the gate, because the
 * constructor is private; the overrides it takes are kept for the object's life and applied at
 * every redeem. redeem normalizes the code, picks the kind and its default time, then fills the
 * parameters.
 */
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"

#include "TolvaneCore/Enrollment/AccessCode.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

std::optional<DevStandInPlatform> DevStandInPlatform::make(
    const std::optional<std::string>& bundleId, DevOverrides overrides) {
    if (!BuildMetadata::isDev(bundleId)) return std::nullopt;
    return DevStandInPlatform(std::move(overrides));
}

SessionParameters DevStandInPlatform::redeem(const std::string& code, std::stop_token) {
    // Comparison uses the normalized form. A text that cannot be normalized is malformed, whereas
    // one that can but matches neither code is rejected further down.
    const auto normalized = AccessCode::normalize(code);
    if (!normalized) throw PlatformError::malformedCode();

    std::string kind;
    std::string codeName;
    bool onboarding = false;
    std::int64_t defaultRequiredMs = 0;
    if (*normalized == sessionCode) {
        kind = "session";
        codeName = "DEV session";
        defaultRequiredMs = 1'800'000;  // 30 min
    } else if (*normalized == onboardingCode) {
        kind = "onboarding";
        codeName = "DEV onboarding";
        onboarding = true;
        defaultRequiredMs = 300'000;  // 5 min
    } else {
        throw PlatformError::codeRejected();
    }

    SessionParameters parameters;
    parameters.participationId = "dev-" + kind;
    parameters.codeName = codeName;
    parameters.gameName = "Tolvane Test Game";
    parameters.gameBundleId = std::string(testGameBundleId);
    parameters.isOnboarding = onboarding;
    // The override replaces the default for both kinds: with 90000 set, a session asks for 90
    // seconds instead of 30 minutes, and so does an onboarding.
    parameters.requiredMs = overrides_.requiredMs.value_or(defaultRequiredMs);
    parameters.capMs = 0;
    // The bonus and pause limit are passed on without a default, unlike the required time.
    parameters.bonusOverrideMs = overrides_.bonusMs;
    parameters.pauseLimitOverrideMs = overrides_.pauseLimitMs;
    parameters.readiness = SessionReadiness::ready;
    parameters.isInstalled = false;
    parameters.deliveryPending = false;
    return parameters;
}

}  // namespace tolvane
