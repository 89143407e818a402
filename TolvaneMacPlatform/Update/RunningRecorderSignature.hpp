#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "HostKit/Security/BundleSignature.hpp"
#include "TolvaneMacPlatform/Update/UpdateSeams.hpp"

namespace tolvane {

// Checks a new bundle against the designated requirement of the running
// application: the running bundle's own valid signature names the key and
// the identifier a new bundle must carry. The requirement is read once, at
// the first check: after the exchange the running application's path holds
// the new bundle, which must not vouch for itself.
class RunningRecorderSignature final : public UpdateBundleSignatureChecking {
public:
    explicit RunningRecorderSignature(std::filesystem::path runningApp)
        : runningApp_(std::move(runningApp)) {}

    // Throws UpdateInstallError::failed when the running application has no
    // valid signature or the bundle does not meet its requirement.
    void verify(int bundleFD) const override;

private:
    std::filesystem::path runningApp_;
    mutable std::mutex mutex_;
    mutable std::optional<hostkit::DesignatedRequirement> requirement_;
};

}  // namespace tolvane
