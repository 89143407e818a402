#pragma once

// Here: no OS call; plain settings of the platform client.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TolvaneMacCore/Platform/MacEndpoint.hpp"

namespace tolvane {

// The platform client's settings, normalised once: a valid version text, an
// API language of "pt", "es" or "en", and the DEV-only storage fixture port
// and test mode kept only for a local endpoint.
struct MacPlatformConfiguration {
    MacEndpoint endpoint;
    std::string installId;
    std::string appVersion;
    std::int64_t osMajorVersion = 0;
    std::string language;
    std::optional<std::int64_t> storageFixturePort;  // 1024 ... 65535, local endpoint only
    bool devTestMode = false;
    std::optional<std::filesystem::path> feedbackDirectory;  // absent: no outboxes

    MacPlatformConfiguration(MacEndpoint endpoint, std::string installId,
                             const std::string& appVersion, std::int64_t osMajorVersion,
                             const std::optional<std::string>& language,
                             std::optional<std::int64_t> storageFixturePort, bool devTestMode,
                             std::optional<std::filesystem::path> feedbackDirectory);

    // The same text when it is 1 to 32 characters of ASCII letters, digits,
    // ".", "+" and "-"; nothing otherwise.
    static std::optional<std::string> validAppVersion(std::string_view version);

    friend bool operator==(const MacPlatformConfiguration&,
                           const MacPlatformConfiguration&) = default;
};

}  // namespace tolvane
