/*
 * Gathers this process's screen-capture access, microphone access and signing kind into one
 * report, asking the host afresh at each call. For the signing kind, the running executable's path
 * is traced back to its bundle, whose signature is then read. A missing bundle becomes a reported
 * value, not an error.
 */
#include "TolvaneVarirodeMac/PermissionService.hpp"

#include "HostKit/Audio/MicrophoneAccess.hpp"
#include "HostKit/Capture/DisplayAccess.hpp"
#include "HostKit/Security/BundleSignature.hpp"

namespace tolvane {

PermissionStatusReport PermissionService::statusReport(std::optional<std::string_view> bundleId) {
    PermissionStatusReport report;
    // Screen recording is granted when the display answers with Composite; the
    // microphone is authorised when the sound server has a default source,
    // denied when it refuses us and restricted otherwise.
    report.snapshot.screenRecording = hostkit::displayOffersWindowCapture();
    switch (hostkit::probeMicrophone()) {
        case hostkit::MicrophoneAccess::available:
            report.snapshot.microphone = MicrophoneState::authorized;
            break;
        case hostkit::MicrophoneAccess::refused:
            report.snapshot.microphone = MicrophoneState::denied;
            break;
        case hostkit::MicrophoneAccess::missing:
            report.snapshot.microphone = MicrophoneState::restricted;
            break;
    }
    // An absent and an empty identifier are reported alike.
    report.bundleId = bundleId && !bundleId->empty() ? std::string(*bundleId) : "unknown";
    report.signing = signingKind(runningBundle());
    return report;
}

std::string PermissionService::signingKind(const std::optional<std::filesystem::path>& bundle) {
    if (!bundle) return "unknown";
    return hostkit::BundleSignature::signingKind(*bundle);
}

std::optional<std::filesystem::path> PermissionService::runningBundle() {
    std::error_code error;
    // The error_code overload turns an unreadable link into an empty result instead of an
    // exception.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    // For /opt/A.app/Contents/MacOS/a the three parents are /opt/A.app/Contents/MacOS,
    // /opt/A.app/Contents and /opt/A.app; an executable at /usr/bin/a fails at the first name.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app") {
        return std::nullopt;
    }
    return bundle;
}

}  // namespace tolvane
