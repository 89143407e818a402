#pragma once

#include <filesystem>

#include "TolvaneMacPlatform/Update/UpdateSeams.hpp"

namespace tolvane {

// Checks a new bundle against the designated requirement of the running
// application: the running bundle's own valid signature names the key and
// the identifier a new bundle must carry.
class RunningRecorderSignature final : public UpdateBundleSignatureChecking {
public:
    explicit RunningRecorderSignature(std::filesystem::path runningApp)
        : runningApp_(std::move(runningApp)) {}

    // Throws UpdateInstallError::failed when the running application has no
    // valid signature or the bundle does not meet its requirement.
    void verify(const std::filesystem::path& bundle) const override;

private:
    std::filesystem::path runningApp_;
};

}  // namespace tolvane
