/*
 * Turns the argument list and bundle id into one DevLaunch value, or into the refusal of a
 * platform-flow rehearsal. The DEV check comes first and gates the other options, and the flow
 * self-test is parsed before the overrides because its scenario fills their gaps.
 */
#include "TolvaneVarirodeMac/Rehearsal/DevLaunch.hpp"

#include <algorithm>

#include "TolvaneMacCore/SelfTest/FlowSelfTestScenario.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"

namespace tolvane {

std::optional<std::string> DevLaunch::uiPreview(const std::vector<std::string>& arguments) {
    const auto flag = std::find(arguments.begin(), arguments.end(), uiPreviewFlag);
    // With the flag last there is no value to return, and reading past it would dereference the
    // end iterator.
    if (flag == arguments.end() || flag + 1 == arguments.end()) return std::nullopt;
    return *(flag + 1);
}

std::string DevLaunch::refusalLine(const Refusal& refusal) {
    return std::string(PlatformFlowSelfTestOptions::flag) +
           " refused: " + std::string(refusal.rawValue()) + "\n";
}

DevLaunch::Parsed DevLaunch::parse(const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& bundleId,
                                   const PlatformFlowSelfTestOptions::ReadCode& readCode) {
    DevLaunch launch;
    launch.isDev = SelfTestPolicy::isEnabled(bundleId);
    if (launch.isDev) {
        launch.recordSelfTest = SelfTestOptions::gated(arguments, bundleId);
        launch.flowSelfTest = FlowSelfTestOptions::gated(arguments, bundleId);
    }
    // Parsed outside the DEV gate, so a refusal is returned whatever the build; only the options
    // below depend on isDev.
    if (auto rehearsal = PlatformFlowSelfTestOptions::parse(arguments, bundleId, readCode)) {
        if (auto* refusal = std::get_if<Refusal>(&*rehearsal)) return *refusal;
        launch.platformFlow = std::get<PlatformFlowSelfTestOptions>(std::move(*rehearsal));
    }
    if (!launch.isDev) return launch;

    launch.uiPreviewDirectory = uiPreview(arguments);
    launch.overrides = DevOverrides(arguments);
    if (launch.flowSelfTest) {
        const DevOverrides scenario =
            flow_selftest_scenario::plan(launch.flowSelfTest->scenario).overrides;
        DevOverrides& o = launch.overrides;
        // The command line wins field by field: requiredMs given as 5000 stays 5000 against a
        // scenario's 8000, while an absent bonusMs takes the scenario's. An output path "/tmp/run"
        // makes the sessions root "/tmp/run/sessions".
        if (!o.requiredMs) o.requiredMs = scenario.requiredMs;
        if (!o.bonusMs) o.bonusMs = scenario.bonusMs;
        if (!o.pauseLimitMs) o.pauseLimitMs = scenario.pauseLimitMs;
        if (!o.countdownSeconds) o.countdownSeconds = scenario.countdownSeconds;
        if (!o.sessionsRoot) o.sessionsRoot = launch.flowSelfTest->outputDirPath + "/sessions";
    }
    return launch;
}

}  // namespace tolvane
