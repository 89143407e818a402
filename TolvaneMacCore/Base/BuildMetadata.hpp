#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The bundle identifier compiled into the running executable. Each
// executable defines it exactly once from its own compile definition, e.g.
//     extern const std::string_view linkedBundleId;
//     const std::string_view linkedBundleId = TOLVANE_BUNDLE_ID;
// so a release executable can never become a DEV one through a file or an
// option. Libraries and tests never refer to it: every gate below takes the
// identifier as an argument.
extern const std::string_view linkedBundleId;

// Identity of the two builds made from this tree.
struct BuildMetadata {
    static constexpr std::string_view releaseBundleId = "com.tolvane.varirode.macos";
    static constexpr std::string_view devBundleId = "com.tolvane.varirode.macos.dev";
    static constexpr std::string_view version = "1.2.1";
    static constexpr std::string_view minimumSystemVersion = "13.0";
    static constexpr std::array<std::string_view, 3> localizations = {"en", "pt", "es"};

    std::string bundleId;
    std::string displayName;

    static BuildMetadata release() { return {std::string(releaseBundleId), "Tolvane Varirode"}; }
    static BuildMetadata dev() { return {std::string(devBundleId), "Tolvane Varirode DEV"}; }

    // The build value of the running executable.
    static BuildMetadata linked() {
        return linkedBundleId == devBundleId ? dev()
               : linkedBundleId == releaseBundleId
                   ? release()
                   : BuildMetadata{std::string(linkedBundleId), "Tolvane Varirode"};
    }

    // The DEV gate: an exact, case-sensitive match with the DEV identifier.
    static bool isDev(std::optional<std::string_view> bundleId) {
        return bundleId && *bundleId == devBundleId;
    }

    // The bundle-information dictionary: 14 entries, and for the DEV build a
    // 15th that allows plain HTTP to the loopback platform.
    JSONValue::Object infoPlist(const std::string& microphoneUsage,
                                const std::string& screenCaptureUsage) const;

    friend bool operator==(const BuildMetadata&, const BuildMetadata&) = default;
};

// Classifies the code-signing tool's report of a bundle.
struct SigningKind final {
    SigningKind() = delete;

    // "adhoc", "developer", "stable-local" or "unsigned"; the first rule that
    // matches decides.
    static std::string classify(std::string_view codesignOutput) {
        if (codesignOutput.find("Signature=adhoc") != std::string_view::npos) return "adhoc";
        if (codesignOutput.find("Authority=Apple") != std::string_view::npos ||
            codesignOutput.find("Authority=Developer ID") != std::string_view::npos) {
            return "developer";
        }
        if (codesignOutput.find("Authority=") != std::string_view::npos) return "stable-local";
        return "unsigned";
    }
};

}  // namespace tolvane
