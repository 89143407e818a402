/*
 * Parses the command line of the headless self-test into options, or into a refusal when the base
 * URL or the access code is unusable. The base URL is reduced to a port, and the endpoint is
 * rebuilt from that port alone, so no other part of the typed address is carried on. The code
 * comes from standard input or from an argument, and both ways end in the same normalisation.
 * Optional settings are read last and do not cause a refusal here.
 */
#include "TolvaneMacCore/SelfTest/PlatformSelfTestOptions.hpp"

#include <algorithm>
#include <iostream>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Enrollment/AccessCode.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// Used for both directions, so a text changed here still converts back to its case. They must stay
// null-terminated literals because what() returns their data().
constexpr std::string_view badBaseURLRaw = "base_url_must_be_http_127.0.0.1_with_a_port";
constexpr std::string_view missingCodeRaw = "code_missing_or_malformed";
constexpr std::string_view twoCodeSourcesRaw = "give_the_code_once_by_code_stdin_or_code";

bool present(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// The argument right after the first occurrence, unless it is another option.
std::optional<std::string> value(const std::vector<std::string>& arguments,
                                 std::string_view option) {
    // Only the first occurrence is looked at, and only the form with a separate argument:
    // "--base-url=..." is not recognised.
    const auto it = std::find(arguments.begin(), arguments.end(), option);
    if (it == arguments.end() || it + 1 == arguments.end()) return std::nullopt;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if ((it + 1)->rfind("--", 0) == 0) return std::nullopt;
    return *(it + 1);
}

}  // namespace

std::optional<PlatformSelfTestOptions::Refusal> PlatformSelfTestOptions::Refusal::fromRawValue(
    std::string_view raw) {
    if (raw == badBaseURLRaw) return Refusal(Case::badBaseURL);
    if (raw == missingCodeRaw) return Refusal(Case::missingCode);
    if (raw == twoCodeSourcesRaw) return Refusal(Case::twoCodeSources);
    return std::nullopt;
}

std::string_view PlatformSelfTestOptions::Refusal::rawValue() const {
    switch (value) {
        case Case::badBaseURL:
            return badBaseURLRaw;
        case Case::missingCode:
            return missingCodeRaw;
        case Case::twoCodeSources:
            return twoCodeSourcesRaw;
    }
    // Reached only by a value outside the enumerators.
    return badBaseURLRaw;
}

std::optional<std::string> PlatformSelfTestOptions::readLineFromStandardInput() {
    std::string line;
    // Fails when input ends before any character. A blank line still succeeds and gives an empty
    // string, and a last line without a line end is accepted.
    if (!std::getline(std::cin, line)) return std::nullopt;
    // getline removes only the line feed, so a line ending in "\r\n" would otherwise keep the
    // carriage return as part of the code.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::int64_t> PlatformSelfTestOptions::loopbackPort(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);

    const auto url = URL::parse(text);
    if (!url) return std::nullopt;
    // The host is compared as text, so "localhost" is refused even where it resolves to the same
    // address.
    if (url->scheme() != "http" || url->host() != std::optional<std::string>("127.0.0.1"))
        return std::nullopt;
    if (url->user() || url->password() || url->query() || url->fragment() || !url->path().empty()) {
        return std::nullopt;
    }
    const auto port = url->port();
    // The lowest accepted port is 1024, so the usual HTTP port 80 is refused.
    if (!port || *port < 1024 || *port > 65535) return std::nullopt;
    return port;
}

std::optional<PlatformSelfTestOptions::Parsed> PlatformSelfTestOptions::parse(
    const std::vector<std::string>& arguments, const std::optional<std::string>& bundleId,
    const ReadCode& readCode) {
    // Nothing, rather than a refusal, tells the caller that this mode does not apply.
    if (!present(arguments, flag) || !bundleId) return std::nullopt;
    if (!BuildMetadata::isDev(bundleId)) return std::nullopt;

    const auto baseURL = value(arguments, "--base-url");
    const auto port = baseURL ? loopbackPort(*baseURL) : std::nullopt;
    if (!port) return Parsed(Refusal(Refusal::Case::badBaseURL));

    std::optional<std::string> typed;
    if (present(arguments, "--code-stdin")) {
        // Tested before reading, so a command line with both sources is refused without consuming
        // standard input.
        if (present(arguments, "--code")) return Parsed(Refusal(Refusal::Case::twoCodeSources));
        // An empty function leaves the code absent, which ends in the missing-code refusal below.
        if (readCode) typed = readCode();
    } else {
        // "--code" stays for scripts that already use it, but a code given
        // this way shows in the process list to every user of the machine;
        // scripts and the README use "--code-stdin".
        typed = value(arguments, "--code");
    }
    const auto code = typed ? AccessCode::normalize(*typed) : std::nullopt;
    // No code and a code that cannot be normalised share this refusal.
    if (!code) return Parsed(Refusal(Refusal::Case::missingCode));

    PlatformSelfTestOptions options;
    options.port = *port;
    options.code = *code;
    const auto language = value(arguments, "--language");
    // An absent or unknown language falls back to "en" here, whereas the flow rehearsal refuses an
    // unknown one.
    options.language =
        (language == "en" || language == "pt" || language == "es") ? *language : "en";
    options.launch = present(arguments, "--launch");
    options.skipInstall = present(arguments, "--skip-install");
    options.notes = present(arguments, "--notes");
    options.questionnaire = present(arguments, "--questionnaire");
    options.output = value(arguments, "--output");
    options.uploadSynthetic = value(arguments, "--upload-synthetic");
    // Must follow the assignment of the port, because endpoint() builds its result from
    // options.port.
    options.delivery = DevDeliveryOptions::parse(arguments, options.endpoint(), bundleId);
    return Parsed(std::move(options));
}

}  // namespace tolvane
