#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneMacCore/Platform/MacEndpoint.hpp"

namespace tolvane {

// The two delivery choices a DEV build honours only against a local platform:
// test mode and the loopback port of the local object storage. Either off, or
// on with a port: test mode never comes without a port.
struct DevDeliveryOptions {
    static constexpr std::string_view testModeFlag = "--dev-test-mode";
    static constexpr std::string_view storagePortOption = "--storage-port";
    static constexpr std::int64_t defaultStoragePort = 9000;
    // Test mode shortens the required recording to 30 s for an onboarding and
    // 60 s for a session, so a rehearsal finishes in about a minute.
    static constexpr std::int64_t onboardingTestMs = 30'000;
    static constexpr std::int64_t sessionTestMs = 60'000;

    bool testMode = false;
    std::optional<std::int64_t> storagePort;

    static DevDeliveryOptions off() { return {}; }

    // `arguments` includes the program path. Never fails: a release or
    // missing identifier, an endpoint that is not local, or any malformed or
    // out-of-range port value anywhere gives `off`. The last valid port wins.
    static DevDeliveryOptions parse(const std::vector<std::string>& arguments,
                                    const MacEndpoint& endpoint,
                                    const std::optional<std::string>& bundleId);

    // What a relaunch appends, always in the "=" form; empty when off.
    std::vector<std::string> relaunchArguments() const;

    static std::int64_t requiredMs(bool isOnboarding) {
        return isOnboarding ? onboardingTestMs : sessionTestMs;
    }

    friend bool operator==(const DevDeliveryOptions&, const DevDeliveryOptions&) = default;
};

}  // namespace tolvane
