#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TolvaneMacCore/SelfTest/PlatformFlowScenario.hpp"
#include "TolvaneMacCore/SelfTest/PlatformSelfTestOptions.hpp"

namespace tolvane {

// The command line of the platform flow rehearsal ("--flow-selftest-platform"):
// the DEV build drives its own flow and screens from code to receipt against
// a local platform on the loopback interface, with an access code read from
// standard input.
struct PlatformFlowSelfTestOptions {
    static constexpr std::string_view flag = "--flow-selftest-platform";

    // Thrown by value; the caller writes "--flow-selftest-platform refused: "
    // and the raw value to standard error and exits with 2.
    struct Refusal final : std::exception {
        enum class Case {
            needsLocalPlatform,
            needsStoragePort,
            needsTestMode,
            missingCode,
            codeOnCommandLine,
            needsOutputDirectory,
            badLanguage,
            badScenario,
            badReportPath,
            badFFprobePath,
        };
        static constexpr std::size_t caseCount = 10;
        Case value = Case::needsLocalPlatform;

        explicit Refusal(Case value) : value(value) {}
        // Exactly the ten raw values; nothing for any other text.
        static std::optional<Refusal> fromRawValue(std::string_view raw);
        std::string_view rawValue() const;
        const char* what() const noexcept override { return rawValue().data(); }
        friend bool operator==(const Refusal& a, const Refusal& b) { return a.value == b.value; }
    };

    using ReadCode = PlatformSelfTestOptions::ReadCode;
    using Parsed = std::variant<PlatformFlowSelfTestOptions, Refusal>;

    std::int64_t port = 0;         // the local platform on 127.0.0.1
    std::int64_t storagePort = 0;  // the local object storage on 127.0.0.1
    PlatformFlowScenario scenario = PlatformFlowScenario::session;
    std::string code;  // normalised
    std::string language = "pt";
    std::string outputDirPath;               // absolute; receives the screenshots
    std::string reportPath;                  // absolute
    std::optional<std::string> ffprobePath;  // absolute; absent: no probe
    bool realGuide = false;

    // `arguments` includes the program path. Nothing when the mode is not
    // asked for or the build is not the DEV one; otherwise the refusal of the
    // first failing check, in a fixed order, or the options. The endpoint
    // comes from MacEndpoint::resolve, so no option can point the run off
    // the loopback interface. `readCode` is called at most once, after every
    // other check passed, and nothing is sent anywhere before it returns.
    static std::optional<Parsed> parse(
        const std::vector<std::string>& arguments, const std::optional<std::string>& bundleId,
        const ReadCode& readCode = PlatformSelfTestOptions::readLineFromStandardInput);

    // The value of option `name`: the text after the first "name=" anywhere,
    // else the argument after the first exact "name" unless it is last or
    // begins with "--". Exposed for the tests of the grammar.
    static std::optional<std::string> value(const std::vector<std::string>& arguments,
                                            std::string_view name);

    friend bool operator==(const PlatformFlowSelfTestOptions&,
                           const PlatformFlowSelfTestOptions&) = default;
};

}  // namespace tolvane
