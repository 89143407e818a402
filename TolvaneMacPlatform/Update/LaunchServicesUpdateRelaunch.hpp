#pragma once

// Here: the new bundle's executable started with posix_spawn in a session of its own
// (HostKit/Workspace/InstanceLaunch), its Info.plist read with libplist (HostKit/Bundle).

#include <memory>

#include "TolvaneMacPlatform/Update/UpdateSeams.hpp"

namespace tolvane {

// Starts the bundle's executable (Contents/MacOS/<CFBundleExecutable>) as a
// new process with the given arguments, and checks that the process that
// runs is another process than this one, started from that very bundle,
// which carries the expected identifier.
class LaunchServicesUpdateRelaunch final : public UpdateRelaunching {
public:
    // A bundle path that is a link is refused before anything starts, and so
    // is, with a signature check, a bundle whose signature no longer verifies.
    explicit LaunchServicesUpdateRelaunch(
        std::shared_ptr<const UpdateBundleSignatureChecking> signature = nullptr)
        : signature_(std::move(signature)) {}

    // Throws std::system_error when the program cannot start and
    // UpdateInstallError::failed when a check fails.
    void relaunch(const std::filesystem::path& application, const std::string& bundleID,
                  const std::vector<std::string>& arguments) const override;

private:
    std::shared_ptr<const UpdateBundleSignatureChecking> signature_;
};

}  // namespace tolvane
