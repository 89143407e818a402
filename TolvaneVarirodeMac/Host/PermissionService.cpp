/*
 * Reads this process's permissions, asks a fresh copy of the executable for the same answer, and
 * replaces the running instance by a new one. The probe runs the copy as a child and parses the
 * JSON it prints, so a grant is judged by a new process and not by this one's state.
 * HostPermissionSystem forwards the flow model's calls to these static functions and adds only the
 * callback that ends the application.
 */
#include "TolvaneVarirodeMac/Host/PermissionService.hpp"

#include <cmath>
#include <exception>

#include "HostKit/Audio/MicrophoneAccess.hpp"
#include "HostKit/Bundle/RunningBundle.hpp"
#include "HostKit/Capture/DisplayAccess.hpp"
#include "HostKit/Security/BundleSignature.hpp"
#include "HostKit/Session/ChildOutput.hpp"
#include "HostKit/Workspace/DetachedProcess.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/LaunchOptions.hpp"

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
    // An absent and an empty identifier both read "unknown", so the field is not left blank.
    report.bundleId = bundleId && !bundleId->empty() ? std::string(*bundleId) : "unknown";
    report.signing = signingKind(hostkit::RunningBundle::path());
    return report;
}

std::string PermissionService::signingKind(const std::optional<std::filesystem::path>& bundle) {
    if (!bundle) return "unknown";
    return hostkit::BundleSignature::signingKind(*bundle);
}

bool PermissionService::statusLineSeesScreenRecording(const std::string& output) {
    try {
        const JSONValue line = JSONValue::parse(output);
        // Valid JSON that is no object, such as [true], stops here before the key is looked up.
        if (!line.objectValue()) return false;
        const auto entry = line["screenRecording"];
        // A missing key and a value that is no boolean, such as "yes", both count as not granted.
        return entry && entry->boolValue().value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

bool PermissionService::probeSeesScreenRecording(const std::filesystem::path& executable,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds grace) {
    const auto answer =
        hostkit::ChildOutput::run(executable, {"--permissions-status"}, timeout, grace);
    // Output alone is not enough: a child whose run did not finish counts as false whatever it
    // printed.
    return answer.finished && statusLineSeesScreenRecording(answer.output);
}

bool PermissionService::freshProcessSeesScreenRecording(double timeoutSeconds) {
    const auto executable = hostkit::RunningBundle::executable();
    if (!executable) return false;
    // NaN, infinite and negative timeouts become 0, as converting such a value to an integer could
    // be undefined.
    const double seconds = std::isfinite(timeoutSeconds) ? std::max(timeoutSeconds, 0.0) : 0.0;
    // The cap of one hour keeps the product small: 2.5 s gives 2500 ms, and 7200 s gives 3600000
    // ms.
    const auto timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1000));
    return probeSeesScreenRecording(*executable, timeout, std::chrono::seconds(1));
}

void PermissionService::relaunch(const std::vector<std::string>& arguments,
                                 const std::function<void()>& terminate) {
    if (const auto executable = hostkit::RunningBundle::executable()) {
        // The new instance starts once this one has ended, however long quitting takes; the
        // executable and every argument travel as separate words: nothing is parsed.
        std::vector<std::string> words{std::string(LaunchOptions::relaunchedFlag)};
        words.insert(words.end(), arguments.begin(), arguments.end());
        try {
            (void)hostkit::DetachedProcess::startAfterThisProcessEnds(
                *executable, words, {.output = hostkit::DetachedProcess::Output::nullDevice});
        } catch (const std::system_error&) {
            // This instance still quits: the participant starts the recorder again by hand.
        }
    }
    // Reached with or without a started successor, and last, so that the successor is already
    // arranged when this instance begins to quit.
    if (terminate) terminate();
}

void PermissionService::open(const std::string&) {}

PermissionSnapshot HostPermissionSystem::read() {
    // Only the snapshot is used here, so the identifier can be left out.
    return PermissionService::statusReport(std::nullopt).snapshot;
}

bool HostPermissionSystem::freshProcessSeesScreenRecording(double timeoutSeconds) {
    return PermissionService::freshProcessSeesScreenRecording(timeoutSeconds);
}

void HostPermissionSystem::relaunch(const std::vector<std::string>& arguments) {
    PermissionService::relaunch(arguments, terminate_);
}

}  // namespace tolvane
