/*
 * Builds the platform client's settings, putting defaults in place of values it cannot use. A
 * version text that fails validAppVersion gives way to the build's own version, and the language
 * tag goes through FlowPolicy.
 */
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"

#include <algorithm>
#include <variant>

#include "TolvaneCore/Enrollment/FlowPolicy.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

MacPlatformConfiguration::MacPlatformConfiguration(
    MacEndpoint endpointValue, std::string installIdValue, const std::string& appVersionValue,
    std::int64_t osMajor, const std::optional<std::string>& languageTag,
    std::optional<std::int64_t> fixturePort, bool testMode,
    std::optional<std::filesystem::path> feedbackFolder)
    : endpoint(std::move(endpointValue)),
      installId(std::move(installIdValue)),
      appVersion(validAppVersion(appVersionValue).value_or(std::string(BuildMetadata::version))),
      osMajorVersion(osMajor),
      language(FlowPolicy::apiLanguage(languageTag)),
      feedbackDirectory(std::move(feedbackFolder)) {
    // The storage fixture and test mode exist only beside a loopback platform.
    if (std::holds_alternative<MacEndpoint::Local>(endpoint.kind)) {
        // A port outside the range is dropped without an error: 80 leaves storageFixturePort
        // empty.
        if (fixturePort && *fixturePort >= 1024 && *fixturePort <= 65535)
            storageFixturePort = fixturePort;
        devTestMode = testMode;
    }
}

std::optional<std::string> MacPlatformConfiguration::validAppVersion(std::string_view version) {
    if (version.empty() || version.size() > 32) return std::nullopt;
    // Plain range comparisons keep the result independent of the locale and refuse non-ASCII
    // bytes. "1.4.0-beta+7" passes, while "1.4 beta" fails on its space.
    const bool valid = std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.' || c == '+' || c == '-';
    });
    if (!valid) return std::nullopt;
    return std::string(version);
}

}  // namespace tolvane
