/*
 * Turns an enrollment view into session parameters, or throws when the session is closed or
 * unsupported. The closed-scope check runs first, then the support check, then install offers and
 * readiness are worked out, and the result is filled last. Readiness decides what is handed on:
 * the consent request only when consent is needed, the install offers only when the session is
 * ready. One onboarding flag, read from the view's kind, steers both checks and the recording cap.
 */
#include "TolvaneMacCore/Platform/SessionMapping.hpp"

#include <algorithm>

#include "TolvaneMacCore/Base/Saturating.hpp"

namespace tolvane {

namespace {

bool equals(const std::optional<std::string>& value, std::string_view literal) {
    return value && *value == literal;
}

}  // namespace

void SessionMapping::rejectClosedScope(const EnrollmentView& view, bool onboarding) {
    if (view.state == "withdrawn")
        throw PlatformError::codeClosed(CodeClosure::participationClosed);
    if (onboarding) {
        if (view.onboarding) {
            // Comparing with a filled optional means an absent value matches neither test and does
            // not close the scope. These tests come before the review status, so a completed
            // onboarding that is also "submitted" reports onboardingDone.
            if (view.onboarding->completed == std::optional<bool>(true) ||
                view.onboarding->required == std::optional<bool>(false)) {
                throw PlatformError::codeClosed(CodeClosure::onboardingDone);
            }
            if (equals(view.onboarding->status, "submitted")) {
                throw PlatformError::codeClosed(CodeClosure::onboardingInReview);
            }
        }
        if (view.state == "submitted")
            throw PlatformError::codeClosed(CodeClosure::onboardingInReview);
        // Onboarding stops here: a receipt or a complete server recording closes only the other
        // sessions.
        return;
    }
    if (view.receipt || view.state == "submitted") {
        throw PlatformError::codeClosed(CodeClosure::participationClosed);
    }
    if (view.serverRecordingComplete())
        throw PlatformError::codeClosed(CodeClosure::sessionRecordingDone);
}

std::optional<UnsupportedReason> SessionMapping::unsupportedReason(const EnrollmentView& view,
                                                                   bool onboarding) {
    if (onboarding) {
        // An onboarding clip must have a cap this recorder can honour: 61 s
        // to 24 h, and at least the minimum active time.
        if (!view.maxRecordingSeconds) return UnsupportedReason::timeCapped;
        const std::int64_t cap = *view.maxRecordingSeconds;
        if (cap < 61 || cap > 86'400) return UnsupportedReason::timeCapped;
        // A cap of 120 s with a minimum of 180 s could never be met, so it is refused; a minimum
        // below 1 is refused as well.
        if (view.minimumActiveSeconds < 1 || cap < view.minimumActiveSeconds) {
            return UnsupportedReason::timeCapped;
        }
    }
    // Follows the onboarding cap check, so an onboarding session with a bad cap reports timeCapped
    // even when "qa" records it.
    if (equals(view.recordedBy, "qa")) return UnsupportedReason::guidedByQa;
    if (view.durationMinutes < 2) return UnsupportedReason::missingDuration;
    if (onboarding) return std::nullopt;
    // Outside onboarding a positive cap is refused, whatever its length; an absent cap or 0 counts
    // as no cap.
    if (view.maxRecordingSeconds.value_or(0) >= 1) return UnsupportedReason::timeCapped;
    if (view.sessionPlan) return UnsupportedReason::timeCapped;
    return std::nullopt;
}

// When the recording path is not wired, neither needsConsent nor ready can come out, only
// stepsPending or noBuild.
SessionReadiness SessionMapping::readiness(const EnrollmentView& view, bool recordingPathIsWired,
                                           bool hasInstall) {
    const SessionReadiness consentStep =
        recordingPathIsWired ? SessionReadiness::needsConsent : SessionReadiness::stepsPending;
    if (!view.consentConfirmed) return consentStep;
    if (view.state == "consented" || view.state == "installed") {
        if (!hasInstall) return SessionReadiness::noBuild;
        return recordingPathIsWired ? SessionReadiness::ready : SessionReadiness::stepsPending;
    }
    // This state leads to the consent step even though the view already reports consent as
    // confirmed.
    if (view.state == "redeemed") return consentStep;
    return SessionReadiness::stepsPending;
}

// Only the download address is required. Other absent fields become empty text or 0, and the offer
// still counts.
std::optional<GameDeliveryInfo> SessionMapping::coreDelivery(const EnrollmentView& view) {
    if (!view.installPayload) return std::nullopt;
    const auto descriptor = view.installPayload->macosPrivate();
    if (!descriptor || !descriptor->downloadURL) return std::nullopt;
    return GameDeliveryInfo{descriptor->executable.value_or(""), descriptor->bytes.value_or(0),
                            descriptor->unpackedBytes.value_or(0), descriptor->sha256.value_or("")};
}

SessionParameters SessionMapping::parameters(const EnrollmentView& view, bool recordingPathIsWired,
                                             const DeliveryRule& delivery) {
    const bool onboarding = equals(view.kind, "onboarding");
    rejectClosedScope(view, onboarding);
    if (const auto reason = unsupportedReason(view, onboarding)) {
        throw PlatformError::sessionUnsupported(*reason);
    }

    // The longer demand wins: 30 minutes with a minimum of 2,400 s gives max(1,800,000, 2,400,000)
    // = 2,400,000 ms.
    const std::int64_t requiredMs = std::max(saturating::mul(view.durationMinutes, 60'000),
                                             saturating::mul(view.minimumActiveSeconds, 1'000));
    std::optional<PrivateGameInstall> descriptor;
    if (view.installPayload) descriptor = view.installPayload->macosPrivate();
    // The rule may be left empty, and calling an empty std::function would throw.
    const std::optional<GameDeliveryInfo> offer = delivery ? delivery(view) : std::nullopt;
    std::optional<SteamInstall> steam;
    if (equals(view.kind, "varirode") && view.installPayload) {
        steam = SteamInstall::from(*view.installPayload);
    }
    // Either kind of offer counts as an install, so a Steam offer alone can make the session
    // ready.
    const SessionReadiness ready =
        readiness(view, recordingPathIsWired, offer.has_value() || steam.has_value());

    SessionParameters parameters;
    parameters.participationId = view.participationId;
    parameters.codeName = view.codeName;
    parameters.gameName = view.game ? view.game->name : "";
    if (descriptor && descriptor->bundleId && !descriptor->bundleId->empty()) {
        parameters.gameBundleId = descriptor->bundleId;
    }
    parameters.isOnboarding = onboarding;
    parameters.requiredMs = requiredMs;
    // The support check has already held an onboarding cap to 61 to 86,400 s, so this is at most
    // 86,400,000 ms; for other sessions it is 0.
    parameters.capMs =
        onboarding ? saturating::mul(view.maxRecordingSeconds.value_or(0), 1'000) : 0;
    parameters.readiness = ready;
    if (ready == SessionReadiness::needsConsent) parameters.consent = ConsentRequest::from(view);
    if (ready == SessionReadiness::ready) {
        parameters.delivery = offer;
        parameters.steam = steam;
    }
    parameters.recordingContextId = view.recordingContextId;
    // Consent is tested here too, so an "installed" state without confirmed consent does not
    // count.
    parameters.isInstalled = view.consentConfirmed && view.state == "installed";
    if (onboarding) {
        parameters.guide = view.onboardingGuide;
        parameters.guideIgnoredReason = view.onboardingGuideIgnoredReason;
    }
    parameters.contactURL = view.contactURL;
    return parameters;
}

}  // namespace tolvane
