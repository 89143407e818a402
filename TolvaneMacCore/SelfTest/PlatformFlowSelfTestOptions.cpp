/*
 * Turns the command line of the rehearsal into checked options or into the first refusal that
 * applies. The checks run from the endpoint, storage and test mode through the scenario, paths and
 * language to the code itself, which is read last. An absent result means the mode does not apply,
 * while a refusal means it was asked for with unusable arguments. Refusals and their texts are
 * tied together by position in one table.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowSelfTestOptions.hpp"

#include <algorithm>
#include <array>

#include "TolvaneCore/Enrollment/AccessCode.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacCore/SelfTest/DevDeliveryOptions.hpp"

namespace tolvane {

namespace {

using Case = PlatformFlowSelfTestOptions::Refusal::Case;

// Indexed by the numeric value of Case, so the order must match the enumerators exactly:
// codeOnCommandLine is 4 and takes the fifth text. what() hands out data() of these views, which
// works because each entry is a null-terminated literal.
constexpr std::array<std::string_view, PlatformFlowSelfTestOptions::Refusal::caseCount> raws = {
    "needs_local_platform_with_a_port",
    "needs_an_explicit_storage_port",
    "needs_dev_test_mode",
    "code_missing_or_malformed",
    "give_the_code_by_code_stdin_only",
    "needs_an_absolute_output_dir",
    "language_must_be_pt_en_or_es",
    "scenario_must_be_onboarding_session_or_questionnaire",
    "report_must_be_an_absolute_path",
    "ffprobe_must_be_an_absolute_path",
};

bool present(const std::vector<std::string>& arguments, std::string_view flag) {
    // Matches the whole argument, so "--code-stdin" does not count as "--code".
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr shortens the count when the text is shorter than the prefix, so a short or empty text
    // compares unequal instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

PlatformFlowSelfTestOptions::Parsed refused(Case value) {
    return PlatformFlowSelfTestOptions::Parsed(PlatformFlowSelfTestOptions::Refusal(value));
}

}  // namespace

std::optional<PlatformFlowSelfTestOptions::Refusal>
PlatformFlowSelfTestOptions::Refusal::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < raws.size(); ++i) {
        if (raws[i] == raw) return Refusal(static_cast<Case>(i));
    }
    return std::nullopt;
}

std::string_view PlatformFlowSelfTestOptions::Refusal::rawValue() const {
    return raws[static_cast<std::size_t>(value)];
}

std::optional<std::string> PlatformFlowSelfTestOptions::value(
    const std::vector<std::string>& arguments, std::string_view name) {
    // The equals sign is part of the prefix, so looking for "--report" does not pick up an option
    // whose name merely begins that way.
    const std::string withEquals = std::string(name) + "=";
    for (const auto& argument : arguments) {
        // This form wins wherever it stands: "--language en --language=es" gives "es".
        // "--language=" gives an empty string rather than nothing, so no default replaces it and
        // the language check refuses it.
        if (startsWith(argument, withEquals)) return argument.substr(withEquals.size());
    }
    const auto it = std::find(arguments.begin(), arguments.end(), name);
    // The end test must come first, since it + 1 is not valid on the end iterator.
    if (it == arguments.end() || it + 1 == arguments.end()) return std::nullopt;
    if (startsWith(*(it + 1), "--")) return std::nullopt;
    return *(it + 1);
}

std::optional<PlatformFlowSelfTestOptions::Parsed> PlatformFlowSelfTestOptions::parse(
    const std::vector<std::string>& arguments, const std::optional<std::string>& bundleId,
    const ReadCode& readCode) {
    if (!present(arguments, flag) || !bundleId) return std::nullopt;
    if (!BuildMetadata::isDev(bundleId)) return std::nullopt;

    const MacEndpoint endpoint = MacEndpoint::resolve(arguments, bundleId);
    // Points into endpoint, which must therefore outlive the last use of local, where the port is
    // copied into the options.
    const auto* local = std::get_if<MacEndpoint::Local>(&endpoint.kind);
    if (local == nullptr) return refused(Case::needsLocalPlatform);

    // The delivery options fall back to port 9000; a rehearsal must name its
    // storage, or it would upload to whatever listens there.
    const std::string storagePrefix = std::string(DevDeliveryOptions::storagePortOption) + "=";
    const bool storageNamed =
        std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
            return argument == DevDeliveryOptions::storagePortOption ||
                   startsWith(argument, storagePrefix);
        });
    if (!storageNamed) return refused(Case::needsStoragePort);
    const DevDeliveryOptions delivery = DevDeliveryOptions::parse(arguments, endpoint, bundleId);
    // Covers a storage option that was named but yielded no port; it shares the refusal for one
    // that was not named.
    if (!delivery.storagePort) return refused(Case::needsStoragePort);
    if (!present(arguments, DevDeliveryOptions::testModeFlag)) return refused(Case::needsTestMode);

    // A code on the command line shows in the process list to every user of
    // the machine: it comes on standard input only.
    if (present(arguments, "--code")) return refused(Case::codeOnCommandLine);
    // Asking for the mode without saying where the code comes from gets the same refusal as
    // "--code", since its text names the one accepted way.
    if (!present(arguments, "--code-stdin")) return refused(Case::codeOnCommandLine);

    const auto scenarioText = value(arguments, "--scenario");
    const auto scenario =
        scenarioText ? platform_flow_scenario::fromRawValue(*scenarioText) : std::nullopt;
    // A missing and an unknown scenario are refused alike; the default in the struct does not
    // stand in for either.
    if (!scenario) return refused(Case::badScenario);

    const auto outputDir = value(arguments, "--output-dir");
    if (!outputDir || !startsWith(*outputDir, "/")) return refused(Case::needsOutputDirectory);

    // The default applies when no value is found, which includes a bare "--language" at the end or
    // before another option.
    const std::string language = value(arguments, "--language").value_or("pt");
    if (language != "pt" && language != "en" && language != "es") {
        return refused(Case::badLanguage);
    }

    // Needs the output directory checked first: "/tmp/run" gives "/tmp/run/report.json", which is
    // absolute because the directory is.
    const std::string report = value(arguments, "--report").value_or(*outputDir + "/report.json");
    if (!startsWith(report, "/")) return refused(Case::badReportPath);

    const auto ffprobe = value(arguments, "--ffprobe");
    if (ffprobe && !startsWith(*ffprobe, "/")) return refused(Case::badFFprobePath);

    // Reading comes after the other checks, so a refused command line neither waits for input nor
    // consumes it. An empty function counts as no code, as calling it would throw.
    const auto line = readCode ? readCode() : std::nullopt;
    const auto code = line ? AccessCode::normalize(*line) : std::nullopt;
    if (!code) return refused(Case::missingCode);

    PlatformFlowSelfTestOptions options;
    options.port = local->port;
    options.storagePort = *delivery.storagePort;
    options.scenario = *scenario;
    options.code = *code;
    options.language = language;
    options.outputDirPath = *outputDir;
    options.reportPath = report;
    options.ffprobePath = ffprobe;
    options.realGuide = present(arguments, "--real-guide");
    return Parsed(std::move(options));
}

}  // namespace tolvane
