#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"
#include "TolvaneMacCore/Game/GameDeliveryInfo.hpp"
#include "TolvaneMacCore/Game/SteamInstall.hpp"
#include "TolvaneMacCore/Platform/ConsentRequest.hpp"
#include "TolvaneMacCore/Recording/RecordingLimits.hpp"

namespace tolvane {

// What the participant must still do before recording.
enum class SessionReadiness { ready, needsConsent, stepsPending, noBuild };

std::string_view rawValue(SessionReadiness readiness);

// The flow's digest of the participant's enrollment.
struct SessionParameters {
    std::string participationId;
    std::string codeName;
    std::string gameName;  // empty when the platform names none
    std::optional<std::string> gameBundleId;
    bool isOnboarding = false;
    std::int64_t requiredMs = 0;
    std::int64_t capMs = 0;  // 0 or less: no cap
    std::optional<std::int64_t> bonusOverrideMs;
    std::optional<std::int64_t> pauseLimitOverrideMs;
    SessionReadiness readiness = SessionReadiness::stepsPending;
    std::optional<ConsentRequest> consent;
    std::optional<GameDeliveryInfo> delivery;
    std::optional<SteamInstall> steam;
    std::optional<std::string> recordingContextId;
    bool isInstalled = false;
    // Only delivery is left: recordings wait here to be sent, or the
    // platform already holds enough recorded time.
    bool deliveryPending = false;
    std::optional<std::int64_t> acceptedActiveMs;
    std::optional<OnboardingGuide> guide;
    std::optional<std::string> guideIgnoredReason;
    std::optional<URL> contactURL;

    bool hasInstallStep() const { return delivery.has_value() || steam.has_value(); }
    bool deliversGame() const { return delivery.has_value(); }
    GameScope scope() const { return GameScope{participationId, recordingContextId}; }
    std::int64_t pauseLimitMs() const {
        return pauseLimitOverrideMs.value_or(RecordingLimits::pauseLimitMs);
    }
    RecordingLimits::ClipPlan plan(std::int64_t creditedMs) const {
        return RecordingLimits::plan(isOnboarding, requiredMs, creditedMs, capMs, bonusOverrideMs);
    }

    friend bool operator==(const SessionParameters&, const SessionParameters&) = default;
};

}  // namespace tolvane
