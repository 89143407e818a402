/*
 * Builds the self-test options from the command line, complete or not at all. gated asks
 * SelfTestPolicy first and then hands over to parse, which looks for the mode flag, collects the
 * three settings in one pass and checks at the end that all are there.
 */
#include "TolvaneMacCore/SelfTest/FlowSelfTestOptions.hpp"

#include <algorithm>

#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"

namespace tolvane {

std::optional<FlowSelfTestOptions> FlowSelfTestOptions::parse(
    const std::vector<std::string>& arguments) {
    // The flag counts wherever it stands, even where the loop below takes it as a value: "--report
    // --flow-selftest" both selects the mode and names the report path.
    if (std::find(arguments.begin(), arguments.end(), flag) == arguments.end()) {
        return std::nullopt;
    }
    std::optional<FlowSelfTestScenario> scenario;
    std::optional<std::string> outputDir;
    std::optional<std::string> report;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option != "--scenario" && option != "--output-dir" && option != "--report") continue;
        std::optional<std::string> value;
        if (i + 1 < arguments.size()) value = arguments[++i];
        if (option == "--scenario") {
            scenario = value ? flow_selftest_scenario::fromRawValue(*value) : std::nullopt;
        } else if (option == "--output-dir") {
            outputDir = std::move(value);
        } else {
            report = std::move(value);
        }
    }
    // Tested after the whole list, because a later occurrence can clear a field: a trailing
    // "--report" undoes an earlier path.
    if (!scenario || !outputDir || !report) return std::nullopt;
    return FlowSelfTestOptions{*scenario, std::move(*outputDir), std::move(*report)};
}

std::optional<FlowSelfTestOptions> FlowSelfTestOptions::gated(
    const std::vector<std::string>& arguments, const std::optional<std::string>& bundleId) {
    if (!SelfTestPolicy::isEnabled(bundleId)) return std::nullopt;
    return parse(arguments);
}

}  // namespace tolvane
