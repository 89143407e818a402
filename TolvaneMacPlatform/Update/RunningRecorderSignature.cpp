#include "TolvaneMacPlatform/Update/RunningRecorderSignature.hpp"

#include "HostKit/Security/BundleSignature.hpp"

namespace tolvane {

void RunningRecorderSignature::verify(const std::filesystem::path& bundle) const {
    try {
        const hostkit::DesignatedRequirement requirement =
            hostkit::BundleSignature::verify(runningApp_);
        hostkit::BundleSignature::verify(bundle, requirement);
    } catch (const hostkit::BundleSignatureError&) {
        throw UpdateInstallError(UpdateInstallError::Code::failed);
    }
}

}  // namespace tolvane
