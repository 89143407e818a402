#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TolvaneMacCore/SelfTest/DevOverrides.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestOptions.hpp"

namespace tolvane {

// The DEV-only options the application reads before it builds anything: the runner that may
// take over the flow model, and the overrides the flow model is built with. A release build
// gets none of them.
struct DevLaunch {
    static constexpr std::string_view uiPreviewFlag = "--ui-preview";

    bool isDev = false;
    std::optional<std::string> uiPreviewDirectory;
    std::optional<SelfTestOptions> recordSelfTest;
    std::optional<PlatformFlowSelfTestOptions> platformFlow;
    std::optional<FlowSelfTestOptions> flowSelfTest;
    // The command line's overrides, with a flow self-test scenario's filling the gaps.
    DevOverrides overrides;

    using Refusal = PlatformFlowSelfTestOptions::Refusal;
    using Parsed = std::variant<DevLaunch, Refusal>;

    // `arguments` is the whole argument list, program path first. A refused platform-flow
    // rehearsal is returned as its refusal (the caller reports it and exits with 2). `readCode`
    // reads the rehearsal's access code; it is called only when every other rehearsal option
    // passed.
    static Parsed parse(const std::vector<std::string>& arguments,
                        const std::optional<std::string>& bundleId,
                        const PlatformFlowSelfTestOptions::ReadCode& readCode =
                            PlatformSelfTestOptions::readLineFromStandardInput);

    // The argument after the first "--ui-preview"; nothing when it is missing or last.
    static std::optional<std::string> uiPreview(const std::vector<std::string>& arguments);

    // The line a refusal writes to standard error, line feed included.
    static std::string refusalLine(const Refusal& refusal);

    // The DEV update options count except under the recording, flow and platform-flow runners,
    // which rehearse against a fixed version.
    bool updatesEnabled() const { return !recordSelfTest && !flowSelfTest && !platformFlow; }
};

}  // namespace tolvane
