#include "TolvaneVarirodeMac/DevRunners.hpp"
#include "TolvaneVarirodeMac/PlatformFlowRun.hpp"

namespace tolvane {

// One entry per runner this executable has; each on its own line, apart from the others.
DevRunners DevRunners::installed() {
    DevRunners runners;

    // The UI preview: runners.uiPreview

    // The record self-test: runners.recordSelfTest

    // The platform-flow rehearsal: runners.platformFlow
    runners.platformFlow = &PlatformFlowRun::run;

    // The flow self-test: runners.flowSelfTest

    return runners;
}

}  // namespace tolvane
