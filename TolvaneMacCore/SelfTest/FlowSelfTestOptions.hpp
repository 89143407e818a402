#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneMacCore/SelfTest/FlowSelfTestScenario.hpp"

namespace tolvane {

// The command line of the flow self-test ("--flow-selftest"), which drives
// the real flow and screens through one scripted scenario against the
// built-in development platform. Parsed only once the DEV gate is open.
struct FlowSelfTestOptions {
    static constexpr std::string_view flag = "--flow-selftest";

    FlowSelfTestScenario scenario = FlowSelfTestScenario::basic;
    std::string outputDirPath;  // the run's files; recordings in its "sessions"
    std::string reportPath;

    // `arguments` includes the program path. Nothing without the exact flag
    // ("--flow-selftest-platform" is another mode), or unless "--scenario",
    // "--output-dir" and "--report" all end up set. Each takes the next
    // argument whatever it is; as the last argument it unsets its field; a
    // later occurrence wins; an unknown scenario name unsets the scenario.
    // Paths are taken as they stand.
    static std::optional<FlowSelfTestOptions> parse(const std::vector<std::string>& arguments);
    // The same behind the DEV gate: nothing for any other identifier.
    static std::optional<FlowSelfTestOptions> gated(const std::vector<std::string>& arguments,
                                                    const std::optional<std::string>& bundleId);

    friend bool operator==(const FlowSelfTestOptions&, const FlowSelfTestOptions&) = default;
};

}  // namespace tolvane
