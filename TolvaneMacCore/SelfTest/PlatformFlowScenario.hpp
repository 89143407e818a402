#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "TolvaneMacCore/Flow/FlowStage.hpp"

namespace tolvane {

// Which kind of access code the operator of the platform flow rehearsal
// supplies, and what a clean run with it must show. Named by its raw value,
// also in JSON.
enum class PlatformFlowScenario { onboarding, session, questionnaire };

namespace platform_flow_scenario {

inline constexpr std::array<PlatformFlowScenario, 3> allCases = {
    PlatformFlowScenario::onboarding, PlatformFlowScenario::session,
    PlatformFlowScenario::questionnaire};

std::string_view rawValue(PlatformFlowScenario scenario);
// Exactly the three names, case-sensitive.
std::optional<PlatformFlowScenario> fromRawValue(std::string_view raw);

// What the local platform's test mode asks to record: 30 s for an
// onboarding, 60 s for a session.
std::chrono::seconds expectedRequiredSeconds(PlatformFlowScenario scenario);
bool givesNotes(PlatformFlowScenario scenario);
bool givesQuestionnaire(PlatformFlowScenario scenario);
// The stages of a clean run, in order. Consent and guide are left out: they
// depend on what the platform sends.
std::vector<FlowStage> requiredStages(PlatformFlowScenario scenario);

}  // namespace platform_flow_scenario

// Whether the console session lets the rehearsal drive the screens.
struct ConsoleSessionPolicy final {
    ConsoleSessionPolicy() = delete;

    // The description was read, says the session is on the console, and does
    // not say the screen is locked.
    static constexpr bool isUnlocked(bool available, std::optional<bool> onConsole,
                                     std::optional<bool> screenLocked) {
        return available && onConsole == true && screenLocked != true;
    }
};

}  // namespace tolvane
