#pragma once

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Signals/TerminationSignals.hpp"
#include "TolvaneMacCore/SelfTest/PlatformSelfTestOptions.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTestReport.hpp"

namespace tolvane {

// The command-line front of the DEV build's headless platform self-test. No
// window opens and the flow model is never built in this mode.
struct PlatformSelfTestCommand final {
    PlatformSelfTestCommand() = delete;

    // `argv` includes the program path. Nothing when the self-test is not asked
    // for or this is not the DEV build (the application starts); otherwise the
    // exit status for `main`: 2 after a refusal line, 0 when the report passed,
    // 1 when it failed. SIGTERM or SIGINT read from `signals` stops the run
    // early; its report, with the steps left out marked "interrupted", is
    // still printed and the game copy still released.
    static std::optional<int> runIfRequested(const std::vector<std::string>& argv,
                                             std::string_view bundleId,
                                             hostkit::TerminationSignals* signals);

    // The same with the code reader and the output stream given. Lines go to `out`.
    static std::optional<int> execute(const std::vector<std::string>& argv,
                                      std::string_view bundleId,
                                      const PlatformSelfTestOptions::ReadCode& readCode,
                                      std::ostream& out,
                                      hostkit::TerminationSignals* signals = nullptr);

    // {"error":"<refusal>","ok":false}, assembled as text.
    static std::string refusalLine(const PlatformSelfTestOptions::Refusal& refusal);

    // Builds the platform client, the game installer and delivery, runs the
    // self-test, removes the synthetic upload's folder and returns the report.
    static PlatformSelfTestReport run(const PlatformSelfTestOptions& options,
                                      std::string_view bundleId, std::stop_token stop = {});

    // The line and one line feed to `out`, or atomically to `output` (relative
    // to the working directory); a failed write is ignored.
    static void emit(const std::string& json, const std::optional<std::string>& output,
                     std::ostream& out);
};

}  // namespace tolvane
