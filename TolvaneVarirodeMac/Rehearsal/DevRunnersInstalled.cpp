#include <utility>

#include "TolvaneVarirodeMac/Rehearsal/DevRunners.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"
#include "TolvaneVarirodeMac/Rehearsal/PlatformFlowRun.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SelfTest.hpp"
#include "TolvaneVarirodeMac/Rehearsal/UIPreview.hpp"

namespace tolvane {

// One entry per runner this executable has; each on its own line, apart from the others.
DevRunners DevRunners::installed() {
    DevRunners runners;

    // The UI preview.
    runners.uiPreview = [](const std::string& directory, FlowModel& model,
                           Done<UIPreviewResult> done) {
        auto outcome = UIPreview::run(directory, model);
        done({std::move(outcome.failures), std::move(outcome.missedCaptures)});
    };

    // The record self-test.
    runners.recordSelfTest = &startRecordSelfTest;

    // The platform-flow rehearsal.
    runners.platformFlow = &PlatformFlowRun::run;

    // The flow self-test.
    runners.flowSelfTest = &FlowSelfTest::start;

    return runners;
}

}  // namespace tolvane
