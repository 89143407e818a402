/*
 * Maps a rehearsal scenario to its name and to what a clean run with it must show: the seconds to
 * record, whether notes and a questionnaire come up, and the ordered stages. The stage list is
 * built from the two yes/no answers here, so a change to one of them also changes the stages.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowScenario.hpp"

namespace tolvane::platform_flow_scenario {

std::string_view rawValue(PlatformFlowScenario scenario) {
    switch (scenario) {
        case PlatformFlowScenario::onboarding:
            return "onboarding";
        case PlatformFlowScenario::session:
            return "session";
        case PlatformFlowScenario::questionnaire:
            return "questionnaire";
    }
    // Reached only by a value outside the three enumerators, for instance from a cast.
    return "onboarding";
}

std::optional<PlatformFlowScenario> fromRawValue(std::string_view raw) {
    // Searches allCases, so a scenario missing from that array has a name but cannot be parsed
    // back.
    for (const PlatformFlowScenario scenario : allCases) {
        if (rawValue(scenario) == raw) return scenario;
    }
    return std::nullopt;
}

std::chrono::seconds expectedRequiredSeconds(PlatformFlowScenario scenario) {
    return scenario == PlatformFlowScenario::onboarding ? std::chrono::seconds(30)
                                                        : std::chrono::seconds(60);
}

bool givesNotes(PlatformFlowScenario scenario) {
    // A questionnaire run also gives notes, so its list has ten stages against nine for a session
    // and eight for an onboarding.
    return scenario != PlatformFlowScenario::onboarding;
}

bool givesQuestionnaire(PlatformFlowScenario scenario) {
    return scenario == PlatformFlowScenario::questionnaire;
}

std::vector<FlowStage> requiredStages(PlatformFlowScenario scenario) {
    std::vector<FlowStage> stages = {
        FlowStage::accessCode, FlowStage::briefing,  FlowStage::install, FlowStage::ready,
        FlowStage::countdown,  FlowStage::recording, FlowStage::sending};
    if (givesNotes(scenario)) stages.push_back(FlowStage::notes);
    if (givesQuestionnaire(scenario)) stages.push_back(FlowStage::questionnaire);
    stages.push_back(FlowStage::done);
    return stages;
}

}  // namespace tolvane::platform_flow_scenario
