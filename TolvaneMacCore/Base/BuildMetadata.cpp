/*
 * Builds the bundle-information dictionary from the build's own identifier and name, the shared
 * version constants and the two usage texts passed in; it only returns the value and writes
 * nothing.
 */
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

JSONValue::Object BuildMetadata::infoPlist(const std::string& microphoneUsage,
                                           const std::string& screenCaptureUsage) const {
    JSONValue::Array languages;
    // Keeps the order of the localizations array: en, pt, es.
    for (const auto language : localizations) languages.emplace_back(std::string(language));
    JSONValue::Object plist = {
        {"CFBundleIdentifier", bundleId},
        {"CFBundleName", displayName},
        {"CFBundleDisplayName", displayName},
        {"CFBundleExecutable", "TolvaneVarirodeMac"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleShortVersionString", std::string(version)},
        {"CFBundleVersion", "1"},
        {"CFBundleDevelopmentRegion", "en"},
        {"CFBundleLocalizations", std::move(languages)},
        {"LSMinimumSystemVersion", std::string(minimumSystemVersion)},
        {"NSPrincipalClass", "NSApplication"},
        {"NSHighResolutionCapable", true},
        {"NSMicrophoneUsageDescription", microphoneUsage},
        {"NSScreenCaptureUsageDescription", screenCaptureUsage},
    };
    // An exact comparison, as in isDev, so a release build or one with an unknown identifier gets
    // no transport exception at all.
    if (bundleId == devBundleId) {
        plist.emplace("NSAppTransportSecurity",
                      JSONValue::Object{{"NSAllowsLocalNetworking", true}});
    }
    return plist;
}

}  // namespace tolvane
