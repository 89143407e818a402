#pragma once

#include <string>
#include <vector>

#include "TolvaneMacCore/SelfTest/PlatformFlowReport.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowScenario.hpp"

namespace tolvane {

// Judges a finished platform flow report against its scenario.
struct PlatformFlowVerdict final {
    PlatformFlowVerdict() = delete;

    // Every way the run fell short, as English sentences in a fixed order of
    // rules; empty for a clean run.
    static std::vector<std::string> problems(const PlatformFlowReport& report,
                                             PlatformFlowScenario scenario);

    // Sets `problems` from the report as it stands now (earlier problems
    // play no part) and `passed` exactly when there are none. The run calls
    // it last, after the clean-up was measured.
    static void seal(PlatformFlowReport& report, PlatformFlowScenario scenario);
};

}  // namespace tolvane
