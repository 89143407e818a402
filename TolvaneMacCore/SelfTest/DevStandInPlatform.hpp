#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"
#include "TolvaneMacCore/SelfTest/DevOverrides.hpp"

namespace tolvane {

// The DEV build's in-process stand-in for the platform: three fixed access
// codes, parameters made up on the spot, no state and no network. The codes
// open nothing real, and only the DEV bundle identifier can build one.
class DevStandInPlatform final : public VarirodePlatform {
public:
    static constexpr std::string_view sessionCode = "QZR418";
    static constexpr std::string_view onboardingCode = "QZR527";
    // Well-formed but rejected, like every code but the two above.
    static constexpr std::string_view rejectedCode = "QZR306";
    static constexpr std::string_view testGameBundleId = "com.tolvane.varirode.macos.testgame";

    // Nothing unless `bundleId` is the DEV build's identifier.
    static std::optional<DevStandInPlatform> make(const std::optional<std::string>& bundleId,
                                                  DevOverrides overrides);

    // Throws PlatformError `malformedCode` or `codeRejected`.
    SessionParameters redeem(const std::string& code, std::stop_token stop) override;

    const DevOverrides& overrides() const { return overrides_; }

private:
    explicit DevStandInPlatform(DevOverrides overrides) : overrides_(std::move(overrides)) {}

    DevOverrides overrides_;
};

}  // namespace tolvane
