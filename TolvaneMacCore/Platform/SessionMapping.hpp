#pragma once

#include <functional>
#include <optional>

#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Game/GameDeliveryInfo.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"

namespace tolvane {

// Turns the platform's enrollment view into the session parameters the flow
// runs on. Pure: the same view and flags always give the same result.
struct SessionMapping final {
    SessionMapping() = delete;

    using DeliveryRule = std::function<std::optional<GameDeliveryInfo>(const EnrollmentView&)>;

    static constexpr bool recordingPathIsWired = true;

    // Throws PlatformError `codeClosed` for a closed scope and
    // `sessionUnsupported` for a session this recorder cannot run, before
    // anything else is computed and before the delivery rule runs.
    static SessionParameters parameters(const EnrollmentView& view, bool recordingPathIsWired,
                                        const DeliveryRule& delivery);

    static SessionReadiness readiness(const EnrollmentView& view, bool recordingPathIsWired,
                                      bool hasInstall);

    // Absent: supported.
    static std::optional<UnsupportedReason> unsupportedReason(const EnrollmentView& view,
                                                              bool onboarding);

    // The core's reading of the private-game offer: present when the
    // "macos_private" descriptor has a download address.
    static std::optional<GameDeliveryInfo> coreDelivery(const EnrollmentView& view);

private:
    static void rejectClosedScope(const EnrollmentView& view, bool onboarding);
};

}  // namespace tolvane
