/*
 * Tests how self-test command lines for development builds are accepted or refused, and the
 * scenario and console-session rules that go with them. Most cases start from one accepted
 * argument list, alter it with small helpers and run it through a parser wrapper that supplies a
 * scripted input line and counts reads. Parsing has three outcomes: nothing when the mode does not
 * apply, a refusal naming a case, or the finished options. Two helpers unwrap the last two, so the
 * tables can compare plain values. Later tests pin the refusal strings, the bundle identifier
 * gate, the stages each scenario requires and when a console session counts as unlocked.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowSelfTestOptions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowScenario.hpp"
#include "TolvaneMacCore/SelfTest/PlatformSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestOptions.hpp"

namespace tolvane {
namespace {

using Options = PlatformFlowSelfTestOptions;
using Refusal = Options::Refusal;
using Case = Refusal::Case;

// Held as strings because the gate test appends ".copy" to this one to make a near match.
const std::string dev(BuildMetadata::devBundleId);
const std::string release(BuildMetadata::releaseBundleId);

// A line every check accepts; rows change one thing at a time.
std::vector<std::string> good() {
    // Both spellings appear here: the local port is joined to its option by =, while the storage
    // port, scenario and output folder are separate arguments. The tables edit this list by exact
    // text, so changing a value such as 9100 or session here means changing the rows that drop or
    // replace it; otherwise those edits match nothing and the line stays valid.
    return {"/app",
            "--flow-selftest-platform",
            "--local-platform=8090",
            "--storage-port",
            "9100",
            "--dev-test-mode",
            "--code-stdin",
            "--scenario",
            "session",
            "--output-dir",
            "/tmp/out"};
}

// Removes every argument equal to a dropped string and leaves the rest in order. Matching is on
// the whole argument, so an option with a separate value needs both named, as in {"--scenario",
// "session"}, and a joined one needs its full text, as in "--local-platform=8090".
std::vector<std::string> without(std::vector<std::string> arguments,
                                 const std::vector<std::string>& drop) {
    for (const auto& d : drop) {
        std::erase(arguments, d);
    }
    return arguments;
}

// Appends at the end, so an option already in the list keeps its earlier place. The rows on
// repeated options rely on that: the added one is always the later one.
std::vector<std::string> with(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// Runs the parser with a scripted standard input and counts its reads.
struct Parse {
    // Must stay the first member: the refusal test fills it by position with Parse{row.stdinLine}.
    // An empty optional plays the end of input, whereas an empty string is a line with nothing on
    // it.
    std::optional<std::string> stdinLine = "abc-123";
    int reads = 0;

    // The identifier defaults to the development one, so a test that leaves it out exercises the
    // argument checks rather than the build gate.
    std::optional<Options::Parsed> operator()(const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& bundleId = dev) {
        // The callback works on this object, so the count is up to date as soon as the call
        // returns, and it stays at 0 if the parser never asks for the code.
        return Options::parse(arguments, bundleId, [this] {
            ++reads;
            return stdinLine;
        });
    }
};

// Gives nothing both for an absent result and for accepted options. A test that expects absence
// therefore has to look at the parsed value itself.
std::optional<Case> refusal(const std::optional<Options::Parsed>& parsed) {
    if (!parsed || !std::holds_alternative<Refusal>(*parsed)) return std::nullopt;
    return std::get<Refusal>(*parsed).value;
}

// Gives nothing for an absent result and for a refusal alike, so comparing it with expected
// options fails in either case.
std::optional<Options> options(const std::optional<Options::Parsed>& parsed) {
    if (!parsed || !std::holds_alternative<Options>(*parsed)) return std::nullopt;
    return std::get<Options>(*parsed);
}

TEST(PlatformFlowSelfTestOptions, AcceptedLineAndDefaults) {
    Parse parse;
    const auto parsed = options(parse(good()));
    ASSERT_TRUE(parsed);
    Options expected;
    expected.port = 8090;
    expected.storagePort = 9100;
    expected.scenario = PlatformFlowScenario::session;
    expected.code = "ABC123";  // normalised, as typed in lower case with a separator
    // The base line names no language, so this is the default.
    expected.language = "pt";
    expected.outputDirPath = "/tmp/out";
    // Also a default: without --report, the report goes into the output folder, here /tmp/out plus
    // /report.json.
    expected.reportPath = "/tmp/out/report.json";
    expected.ffprobePath = std::nullopt;
    expected.realGuide = false;
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(parse.reads, 1);

    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        Options expected;
    };
    // Edits a copy, so each row states only how it differs from the base result and no row affects
    // the next.
    const auto change = [&expected](auto edit) {
        Options o = expected;
        edit(o);
        return o;
    };
    // Repeated options follow two rules. Between separate-value forms the first counts: session
    // beats a later onboarding, and en beats a later es. A joined form beats a separate one even
    // when it comes later, so --scenario=questionnaire overrides session. An option found where a
    // value should be is not swallowed: --language --real-guide leaves the language at pt and
    // still turns the guide on.
    const std::vector<Row> rows = {
        {"every option",
         with(good(), {"--language", "es", "--report", "/r/x.json", "--ffprobe", "/usr/bin/ffprobe",
                       "--real-guide"}),
         change([](Options& o) {
             o.language = "es";
             o.reportPath = "/r/x.json";
             o.ffprobePath = "/usr/bin/ffprobe";
             o.realGuide = true;
         })},
        {"default local port",
         with(without(good(), {"--local-platform=8090"}), {"--local-platform"}),
         change([](Options& o) { o.port = 8090; })},
        {"other local port",
         with(without(good(), {"--local-platform=8090"}), {"--local-platform=9555"}),
         change([](Options& o) { o.port = 9555; })},
        {"the = form wins wherever it stands", with(good(), {"--scenario=questionnaire"}),
         change([](Options& o) { o.scenario = PlatformFlowScenario::questionnaire; })},
        {"only the first occurrence counts",
         with(good(), {"--scenario", "onboarding", "--language", "en", "--language", "es"}),
         change([](Options& o) { o.language = "en"; })},
        {"language followed by an option is no language",
         with(good(), {"--language", "--real-guide"}),
         change([](Options& o) { o.realGuide = true; })},
        {"ffprobe followed by an option is no probe", with(good(), {"--ffprobe", "--real-guide"}),
         change([](Options& o) { o.realGuide = true; })},
        {"last storage port wins", with(good(), {"--storage-port=9200"}),
         change([](Options& o) { o.storagePort = 9200; })},
        // A base URL is not how this mode finds its platform: it is ignored.
        {"no option leaves the loopback interface",
         with(good(), {"--base-url", "http://10.0.0.7:8090"}), expected},
    };
    for (const auto& row : rows) {
        Parse p;
        EXPECT_EQ(options(p(row.arguments)), row.expected) << row.name;
    }
}

TEST(PlatformFlowSelfTestOptions, RefusalsInTheirOrder) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        std::optional<std::string> stdinLine;
        std::optional<Case> refused;  // none: absent altogether
    };
    // Swaps whole arguments only, which lets a row change a value and leave its option in place:
    // "9100" to "80" turns the storage port into one that is refused.
    const auto replace = [](std::vector<std::string> arguments, const std::string& from,
                            const std::string& to) {
        for (auto& a : arguments) {
            if (a == from) a = to;
        }
        return arguments;
    };
    // Each row breaks one requirement and keeps the others, so the expected case can only come
    // from that check; the exception is the row about the first failure, which lacks several
    // things at once. In the row with an option after --storage-port, the 9100 becomes a second
    // --dev-test-mode, so test mode is still present and the port is what fails. The last four
    // rows have valid arguments and vary only the input: ABC12 is one character short, and ABCU23
    // has the right length but a letter that is not accepted.
    const std::vector<Row> rows = {
        {"not requested", without(good(), {"--flow-selftest-platform"}), "ABC123", std::nullopt},
        {"flag with a value is not the flag",
         replace(good(), "--flow-selftest-platform", "--flow-selftest-platform=1"), "ABC123",
         std::nullopt},
        {"built-in platform", without(good(), {"--local-platform=8090"}), "ABC123",
         Case::needsLocalPlatform},
        {"local port below 1024", replace(good(), "--local-platform=8090", "--local-platform=80"),
         "ABC123", Case::needsLocalPlatform},
        {"local platform as a host",
         replace(good(), "--local-platform=8090", "--local-platform=example.com:8090"), "ABC123",
         Case::needsLocalPlatform},
        // Everything else is wrong too: the first check decides.
        {"first failure wins",
         {"/app", "--flow-selftest-platform", "--code", "ABC123"},
         "ABC123",
         Case::needsLocalPlatform},
        {"no storage port", without(good(), {"--storage-port", "9100"}), "ABC123",
         Case::needsStoragePort},
        {"storage port out of range", replace(good(), "9100", "80"), "ABC123",
         Case::needsStoragePort},
        {"storage port not a number", replace(good(), "9100", "port"), "ABC123",
         Case::needsStoragePort},
        {"storage port followed by an option",
         without(replace(good(), "9100", "--dev-test-mode"), {}), "ABC123", Case::needsStoragePort},
        {"no test mode", without(good(), {"--dev-test-mode"}), "ABC123", Case::needsTestMode},
        {"test mode with a value", replace(good(), "--dev-test-mode", "--dev-test-mode=1"),
         "ABC123", Case::needsTestMode},
        {"code on the command line", with(good(), {"--code", "ABC123"}), "ABC123",
         Case::codeOnCommandLine},
        {"code without a value", with(good(), {"--code"}), "ABC123", Case::codeOnCommandLine},
        {"no code source", without(good(), {"--code-stdin"}), "ABC123", Case::codeOnCommandLine},
        {"no scenario", without(good(), {"--scenario", "session"}), "ABC123", Case::badScenario},
        {"empty scenario", with(without(good(), {"--scenario", "session"}), {"--scenario="}),
         "ABC123", Case::badScenario},
        {"scenario in capitals", replace(good(), "session", "Session"), "ABC123",
         Case::badScenario},
        {"scenario followed by an option",
         with(without(good(), {"--scenario", "session"}), {"--scenario", "--real-guide"}), "ABC123",
         Case::badScenario},
        {"no output folder", without(good(), {"--output-dir", "/tmp/out"}), "ABC123",
         Case::needsOutputDirectory},
        {"relative output folder", replace(good(), "/tmp/out", "tmp/out"), "ABC123",
         Case::needsOutputDirectory},
        {"language in capitals", with(good(), {"--language", "PT"}), "ABC123", Case::badLanguage},
        {"other language", with(good(), {"--language=de"}), "ABC123", Case::badLanguage},
        {"empty language", with(good(), {"--language="}), "ABC123", Case::badLanguage},
        {"relative report", with(good(), {"--report", "report.json"}), "ABC123",
         Case::badReportPath},
        {"empty report", with(good(), {"--report="}), "ABC123", Case::badReportPath},
        {"relative ffprobe", with(good(), {"--ffprobe", "ffprobe"}), "ABC123",
         Case::badFFprobePath},
        {"empty ffprobe", with(good(), {"--ffprobe="}), "ABC123", Case::badFFprobePath},
        {"end of input", good(), std::nullopt, Case::missingCode},
        {"empty line", good(), "", Case::missingCode},
        {"malformed code", good(), "ABC12", Case::missingCode},
        {"letters outside the alphabet", good(), "ABCU23", Case::missingCode},
    };
    for (const auto& row : rows) {
        // A new wrapper for each row, so the read count starts at 0 every time.
        Parse parse{row.stdinLine};
        const auto parsed = parse(row.arguments);
        // Absence is checked on the parsed value, because the refusal helper would give the same
        // empty answer for accepted options.
        if (!row.refused) {
            EXPECT_FALSE(parsed.has_value()) << row.name;
        } else {
            EXPECT_EQ(refusal(parsed), row.refused) << row.name;
        }
        // Standard input is read only once every other check has passed.
        EXPECT_EQ(parse.reads, row.refused == Case::missingCode ? 1 : 0) << row.name;
    }
}

TEST(PlatformFlowSelfTestOptions, RefusalRawValues) {
    const std::vector<std::pair<Case, std::string>> raws = {
        {Case::needsLocalPlatform, "needs_local_platform_with_a_port"},
        {Case::needsStoragePort, "needs_an_explicit_storage_port"},
        {Case::needsTestMode, "needs_dev_test_mode"},
        {Case::missingCode, "code_missing_or_malformed"},
        {Case::codeOnCommandLine, "give_the_code_by_code_stdin_only"},
        {Case::needsOutputDirectory, "needs_an_absolute_output_dir"},
        {Case::badLanguage, "language_must_be_pt_en_or_es"},
        {Case::badScenario, "scenario_must_be_onboarding_session_or_questionnaire"},
        {Case::badReportPath, "report_must_be_an_absolute_path"},
        {Case::badFFprobePath, "ffprobe_must_be_an_absolute_path"},
    };
    // Ties the table to the declared number of cases, so a count that grows without a matching row
    // stops the test here.
    ASSERT_EQ(raws.size(), Refusal::caseCount);
    for (const auto& [value, raw] : raws) {
        EXPECT_EQ(Refusal(value).rawValue(), raw);
        // Compares the text rather than the pointers: the error message has to be the raw value
        // itself.
        EXPECT_STREQ(Refusal(value).what(), raw.c_str());
        EXPECT_EQ(Refusal::fromRawValue(raw), Refusal(value));
    }
    // Lookup is exact, so the right words in capitals find nothing.
    EXPECT_EQ(Refusal::fromRawValue("NEEDS_DEV_TEST_MODE"), std::nullopt);
    EXPECT_EQ(Refusal::fromRawValue(""), std::nullopt);
}

// A release build (or no identifier, or a look-alike) takes none of the DEV
// command lines, whatever else they hold, and reads nothing.
TEST(DevCommandLines, OnlyTheDevBuildTakesThem) {
    const std::vector<std::string> record = {"/app",   "--record-selftest", "--output",
                                             "/o.mp4", "--report",          "/r.json"};
    const std::vector<std::string> flow = {"/app",     "--flow-selftest", "--scenario",
                                           "basic",    "--output-dir",    "/out",
                                           "--report", "/r.json"};
    const std::vector<std::string> headless = {"/app", "--selftest-platform", "--base-url",
                                               "http://127.0.0.1:8090", "--code-stdin"};
    // The candidates are the release identifier, none at all, the development one with a suffix,
    // and an empty one. The suffixed one shows that beginning with the right identifier is not
    // enough.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(release), std::optional<std::string>(),
          std::optional<std::string>(dev + ".copy"), std::optional<std::string>("")}) {
        SCOPED_TRACE(id.value_or("(none)"));
        EXPECT_FALSE(SelfTestOptions::gated(record, id));
        EXPECT_FALSE(FlowSelfTestOptions::gated(flow, id));
        int reads = 0;
        const auto reader = [&reads] {
            ++reads;
            return std::optional<std::string>("ABC123");
        };
        EXPECT_FALSE(PlatformSelfTestOptions::parse(headless, id, reader));
        // False means an empty result, not a refusal: a refusal would be a value and fail this
        // check. The same line is accepted under the development identifier in the first test.
        EXPECT_FALSE(PlatformFlowSelfTestOptions::parse(good(), id, reader));
        EXPECT_EQ(reads, 0);
    }
    // The counterpart to the loop: the same two lines pass with the development identifier, so it
    // was the identifier that turned them away above.
    EXPECT_TRUE(SelfTestOptions::gated(record, dev));
    EXPECT_TRUE(FlowSelfTestOptions::gated(flow, dev));
}

TEST(PlatformFlowScenario, Queries) {
    namespace s = platform_flow_scenario;
    std::vector<std::string> names;
    for (const auto scenario : s::allCases) names.emplace_back(s::rawValue(scenario));
    // Compares order as well as content, so reordering the scenarios fails here too.
    EXPECT_EQ(names, (std::vector<std::string>{"onboarding", "session", "questionnaire"}));
    EXPECT_EQ(s::fromRawValue("Onboarding"), std::nullopt);

    using F = FlowStage;
    const std::vector<F> common = {F::accessCode, F::briefing,  F::install, F::ready,
                                   F::countdown,  F::recording, F::sending};
    // Builds a full stage list from the seven shared stages plus a scenario's own ending, working
    // on a copy so the shared part stays the same for every row.
    const auto then = [&common](std::vector<F> tail) {
        std::vector<F> all = common;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Row {
        PlatformFlowScenario scenario;
        std::int64_t seconds;
        bool notes, questionnaire;
        std::vector<F> stages;
    };
    const std::vector<Row> rows = {
        {PlatformFlowScenario::onboarding, 30, false, false, then({F::done})},
        {PlatformFlowScenario::session, 60, true, false, then({F::notes, F::done})},
        {PlatformFlowScenario::questionnaire, 60, true, true,
         then({F::notes, F::questionnaire, F::done})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(s::rawValue(row.scenario)));
        // Round trip: the text of a scenario must lead back to that same scenario.
        EXPECT_EQ(s::fromRawValue(s::rawValue(row.scenario)), row.scenario);
        EXPECT_EQ(s::expectedRequiredSeconds(row.scenario).count(), row.seconds);
        EXPECT_EQ(s::givesNotes(row.scenario), row.notes);
        EXPECT_EQ(s::givesQuestionnaire(row.scenario), row.questionnaire);
        EXPECT_EQ(s::requiredStages(row.scenario), row.stages);
    }
    // Seven shared stages plus notes, questionnaire and done.
    EXPECT_EQ(s::requiredStages(PlatformFlowScenario::questionnaire).size(), 10u);
}

TEST(ConsoleSessionPolicy, Unlocked) {
    struct Row {
        bool available;
        std::optional<bool> onConsole, locked;
        bool unlocked;
    };
    // The two optional facts are treated differently when missing. An unknown lock state still
    // counts as unlocked, as in the second row, but an unknown console state does not, as in the
    // fifth. An unavailable session is never unlocked, even when the other two values look right.
    const std::vector<Row> rows = {
        {true, true, false, true},          {true, true, std::nullopt, true},
        {true, true, true, false},          {true, false, false, false},
        {true, std::nullopt, false, false}, {false, true, false, false},
    };
    for (const auto& row : rows) {
        // In the failure message a missing value prints as 0, the same as false, so the first two
        // rows both read 1 1 0.
        EXPECT_EQ(ConsoleSessionPolicy::isUnlocked(row.available, row.onConsole, row.locked),
                  row.unlocked)
            << row.available << " " << row.onConsole.value_or(false) << " "
            << row.locked.value_or(false);
    }
}

}  // namespace
}  // namespace tolvane
