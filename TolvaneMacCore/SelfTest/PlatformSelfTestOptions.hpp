#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacCore/SelfTest/DevDeliveryOptions.hpp"

namespace tolvane {

// The command line of the headless platform self-test ("--selftest-platform")
// of the DEV build, with the refusals that stop it before anything starts.
struct PlatformSelfTestOptions {
    static constexpr std::string_view flag = "--selftest-platform";

    // Thrown by value; the caller prints the raw value and exits with 2.
    struct Refusal final : std::exception {
        enum class Case { badBaseURL, missingCode, twoCodeSources };
        Case value = Case::badBaseURL;

        explicit Refusal(Case value) : value(value) {}
        // Exactly the three raw values; nothing for any other text.
        static std::optional<Refusal> fromRawValue(std::string_view raw);
        std::string_view rawValue() const;
        const char* what() const noexcept override { return rawValue().data(); }
        friend bool operator==(const Refusal& a, const Refusal& b) { return a.value == b.value; }
    };

    // Reads the access code; absent at the end of input.
    using ReadCode = std::function<std::optional<std::string>()>;
    using Parsed = std::variant<PlatformSelfTestOptions, Refusal>;

    std::int64_t port = 0;
    std::string code;  // normalised
    bool launch = false;
    std::string language = "en";
    std::optional<std::string> output;
    std::optional<std::string> uploadSynthetic;
    bool skipInstall = false;
    bool notes = false;
    bool questionnaire = false;
    DevDeliveryOptions delivery;

    MacEndpoint endpoint() const { return MacEndpoint{MacEndpoint::Local{port}}; }

    // `arguments` includes the program path. Nothing when the mode is not
    // asked for or the build is not the DEV one. `readCode` is called at most
    // once, only for "--code-stdin" once every earlier check has passed, so
    // the code never has to appear in the process list.
    static std::optional<Parsed> parse(const std::vector<std::string>& arguments,
                                       const std::optional<std::string>& bundleId,
                                       const ReadCode& readCode = readLineFromStandardInput);

    // One line of standard input without its line end ("\n" or "\r\n");
    // absent when the input ends before any character.
    static std::optional<std::string> readLineFromStandardInput();

    // The port of "http://127.0.0.1:<port>" (spaces or tabs around it and one
    // trailing "/" allowed), 1024...65535; nothing for anything else.
    static std::optional<std::int64_t> loopbackPort(std::string_view text);

    friend bool operator==(const PlatformSelfTestOptions&,
                           const PlatformSelfTestOptions&) = default;
};

}  // namespace tolvane
