#include "TolvaneMacPlatform/Update/LaunchServicesUpdateRelaunch.hpp"

#include <system_error>

#include "HostKit/Bundle/BundleExecutable.hpp"
#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Workspace/InstanceLaunch.hpp"

namespace tolvane {

namespace {

std::optional<std::string> plistString(const std::filesystem::path& bundle, const char* key) {
    const auto strings = hostkit::readInfoPlistStrings(bundle.string());
    if (!strings || !strings->contains(key)) return std::nullopt;
    return strings->at(key);
}

[[noreturn]] void refuse() { throw UpdateInstallError(UpdateInstallError::Code::failed); }

// The bundle folder itself, never through a link at its own name.
FileDescriptor openBundle(const std::filesystem::path& bundle) {
    try {
        const FileDescriptor parent = PosixFiles::openDirectory(bundle.parent_path());
        return PosixFiles::openDirectoryAt(parent.get(), bundle.filename().string());
    } catch (const std::system_error&) {
        refuse();
    }
}

}  // namespace

void LaunchServicesUpdateRelaunch::relaunch(const std::filesystem::path& application,
                                            const std::string& bundleID,
                                            const std::vector<std::string>& arguments) const {
    // The exchanged folder may have been changed since it was checked.
    const FileDescriptor bundleFD = openBundle(application);
    if (signature_) signature_->verify(bundleFD.get());
    const auto found = hostkit::BundleExecutable::of(application);
    if (!found) refuse();
    const std::filesystem::path executable = *found;
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = InstanceLaunch::start(executable, argv);

    // The process that runs must be new, and must run from the bundle that
    // was opened, with the expected identifier.
    if (pid == InstanceLaunch::currentProcess()) refuse();
    const auto running = InstanceLaunch::executableOf(pid);
    if (!running) refuse();
    const auto bundle = hostkit::BundleExecutable::bundleOf(*running);
    if (!bundle) refuse();
    std::error_code error;
    const auto opened = std::filesystem::canonical(application, error);
    if (error) refuse();
    const auto started = std::filesystem::canonical(*bundle, error);
    if (error || started != opened) refuse();
    if (plistString(started, "CFBundleIdentifier") != bundleID) refuse();
}

}  // namespace tolvane
