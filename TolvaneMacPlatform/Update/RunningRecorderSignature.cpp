/*
 * Checks a bundle against the running application's requirement, copied out under the lock so that
 * the bundle itself is checked without holding it.
 */
#include "TolvaneMacPlatform/Update/RunningRecorderSignature.hpp"

#include "HostKit/Security/BundleSignature.hpp"

namespace tolvane {

void RunningRecorderSignature::verify(int bundleFD) const {
    try {
        hostkit::DesignatedRequirement requirement;
        {
            const std::lock_guard lock(mutex_);
            // When this throws, the requirement stays empty and the next call reads it again.
            if (!requirement_) requirement_ = hostkit::BundleSignature::verify(runningApp_);
            requirement = *requirement_;
        }
        hostkit::BundleSignature::verifyAt(bundleFD, requirement);
    } catch (const hostkit::BundleSignatureError&) {
        throw UpdateInstallError(UpdateInstallError::Code::failed);
    }
}

}  // namespace tolvane
