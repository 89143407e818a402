/*
 * Fixes the behaviour of the flow self-test's inputs and outputs: which command lines select a
 * run, what plan each scenario yields, and how a report is encoded, decoded and written to disk.
 * The expected values are written out in tables, so a change to a scenario's timing or to the set
 * of report keys has to be made here as well. One fully filled report serves both the round trip
 * through JSON text and the check of the written file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestReport.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestScenario.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using Scenario = FlowSelfTestScenario;
namespace scenarios = flow_selftest_scenario;

// Puts a program path in front, as a real argument list has one, so the table rows hold only what
// follows it.
std::optional<FlowSelfTestOptions> parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/app");
    return FlowSelfTestOptions::parse(arguments);
}

TEST(FlowSelfTestOptions, ParseTable) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        std::optional<FlowSelfTestOptions> expected;
    };
    // The default folder and report path are those in values below, so a row names only what
    // differs from them.
    const auto options = [](Scenario scenario, std::string dir = "/out",
                            std::string report = "/r.json") {
        return std::optional<FlowSelfTestOptions>(
            FlowSelfTestOptions{scenario, std::move(dir), std::move(report)});
    };
    const std::vector<std::string> values = {"--scenario", "focus",    "--output-dir",
                                             "/out",       "--report", "/r.json"};
    // Returns front, then the common values, then back. The position matters, because a later
    // option overrides an earlier one.
    const auto plus = [&values](std::vector<std::string> front,
                                std::vector<std::string> back = {}) {
        front.insert(front.end(), values.begin(), values.end());
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    // An empty result means that the mode was not asked for or that one of the three values is
    // missing. Later options replace earlier ones even when they are bad: "Basic" after "focus"
    // leaves no scenario. An option takes the next argument whatever it looks like, so in
    // "--output-dir --report /r.json" the folder becomes "--report", "/r.json" is passed over and
    // no report is left; a second "--report" supplies it again.
    const std::vector<Row> rows = {
        {"no flag", values, std::nullopt},
        {"the platform mode's flag", plus({"--flow-selftest-platform"}), std::nullopt},
        {"all three", plus({"--flow-selftest"}), options(Scenario::focus)},
        {"flag anywhere", plus({}, {"--flow-selftest"}), options(Scenario::focus)},
        {"no scenario",
         {"--flow-selftest", "--output-dir", "/out", "--report", "/r.json"},
         std::nullopt},
        {"no output folder",
         {"--flow-selftest", "--scenario", "basic", "--report", "/r.json"},
         std::nullopt},
        {"unknown scenario", plus({"--flow-selftest"}, {"--scenario", "Basic"}), std::nullopt},
        {"unknown then known", plus({"--flow-selftest", "--scenario", "nope"}),
         options(Scenario::focus)},
        {"later scenario wins", plus({"--flow-selftest"}, {"--scenario", "hold"}),
         options(Scenario::hold)},
        {"report last unsets it", plus({"--flow-selftest"}, {"--report"}), std::nullopt},
        // An option-like value is still the value: the report is then missing.
        {"value that looks like an option",
         {"--flow-selftest", "--scenario", "window", "--output-dir", "--report", "/r.json"},
         std::nullopt},
        {"value that looks like an option, report again",
         {"--flow-selftest", "--scenario", "window", "--output-dir", "--report", "--report",
          "/r.json"},
         options(Scenario::window, "--report")},
        {"paths unchecked",
         {"--flow-selftest", "--scenario", "basic", "--output-dir", "rel", "--report", ""},
         options(Scenario::basic, "rel", "")},
    };
    for (const auto& row : rows) EXPECT_EQ(parse(row.arguments), row.expected) << row.name;
}

TEST(FlowSelfTestScenario, NamesAndTable) {
    std::vector<std::string> names;
    // The order is checked along with the names.
    for (const Scenario s : scenarios::allCases) names.emplace_back(scenarios::rawValue(s));
    EXPECT_EQ(names, (std::vector<std::string>{"basic", "maxlength", "pausebudget", "focus",
                                               "window", "hold"}));
    for (const Scenario s : scenarios::allCases) {
        EXPECT_EQ(scenarios::fromRawValue(scenarios::rawValue(s)), s);
    }
    // Names match by exact case, and an empty name selects no scenario.
    EXPECT_EQ(scenarios::fromRawValue("BASIC"), std::nullopt);
    EXPECT_EQ(scenarios::fromRawValue(""), std::nullopt);

    // The rows are filled by position, so moving a member here changes the meaning of the numbers
    // below. Breaks and moves are only counted; their contents are checked after the loop.
    struct Row {
        Scenario scenario;
        std::int64_t requiredMs, bonusMs, pauseLimitMs;
        std::vector<scenarios::Pause> pauses;
        std::size_t focusBreaks, windowMoves;
        bool finishesByUser;
        StopReason stop;
        std::int64_t fileMs;
    };
    // The file length follows from the other columns. When the user finishes, it is the required
    // time: 20'000 for basic, whose 4'000 ms pause adds nothing. maxlength runs to the limit,
    // 8'000 + 4'000 = 12'000. pausebudget pauses at 4'000 with no end given, so the 5'000 ms pause
    // limit stops it and 4'000 remain. hold expects an interrupted process and 0.
    const std::vector<Row> rows = {
        {Scenario::basic,
         20'000,
         5'000,
         10'000,
         {{8'000, 4'000}},
         0,
         0,
         true,
         StopReason::timeLimit,
         20'000},
        {Scenario::maxlength, 8'000, 4'000, 10'000, {}, 0, 0, false, StopReason::timeLimit, 12'000},
        {Scenario::pausebudget,
         30'000,
         5'000,
         5'000,
         {{4'000, std::nullopt}},
         0,
         0,
         false,
         StopReason::pauseTimeout,
         4'000},
        {Scenario::focus, 12'000, 4'000, 10'000, {}, 1, 0, true, StopReason::timeLimit, 12'000},
        {Scenario::window, 28'000, 5'000, 10'000, {}, 0, 7, true, StopReason::timeLimit, 28'000},
        {Scenario::hold,
         120'000,
         5'000,
         30'000,
         {},
         0,
         0,
         false,
         StopReason::processInterrupted,
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(scenarios::rawValue(row.scenario)));
        const auto plan = scenarios::plan(row.scenario);
        EXPECT_EQ(plan.overrides.requiredMs, row.requiredMs);
        EXPECT_EQ(plan.overrides.bonusMs, row.bonusMs);
        EXPECT_EQ(plan.overrides.pauseLimitMs, row.pauseLimitMs);
        // The same for each scenario, hence constants here and no column in the table.
        EXPECT_EQ(plan.overrides.countdownSeconds, 1);
        EXPECT_EQ(plan.overrides.sessionsRoot, std::nullopt);
        EXPECT_EQ(plan.pauses, row.pauses);
        EXPECT_EQ(plan.focusBreaks.size(), row.focusBreaks);
        EXPECT_EQ(plan.windowMoves.size(), row.windowMoves);
        EXPECT_EQ(plan.finishesByUser, row.finishesByUser);
        EXPECT_EQ(plan.expectedStopReason, row.stop);
        EXPECT_EQ(plan.expectedFileMs, row.fileMs);
    }
    EXPECT_EQ(scenarios::plan(Scenario::focus).focusBreaks,
              (std::vector<scenarios::FocusBreak>{{4'000, 3'000}}));
    const auto moves = scenarios::plan(Scenario::window).windowMoves;
    // Stops the test on a wrong count, since the indexes below would otherwise read past the end.
    ASSERT_EQ(moves.size(), 7u);
    EXPECT_EQ(moves[0], (scenarios::WindowMove{3'000, 260, 140, 800, 500, std::nullopt}));
    // The last member is set in this move and the next, with the geometry at zero, and empty in
    // the others checked here. The 0 in the next move is therefore a real value, not the same as
    // nothing.
    EXPECT_EQ(moves[3], (scenarios::WindowMove{13'000, 0, 0, 0, 0, 1}));
    EXPECT_EQ(moves[4], (scenarios::WindowMove{17'000, 0, 0, 0, 0, 0}));
    EXPECT_EQ(moves[5], (scenarios::WindowMove{19'000, 500, 300, 40, 40, std::nullopt}));
    EXPECT_EQ(moves[6], (scenarios::WindowMove{22'500, 260, 140, 700, 500, std::nullopt}));
}

// Sets the three optional strings too, which a fresh report leaves out of its JSON.
FlowSelfTestReport filledReport() {
    FlowSelfTestReport r;
    r.scenario = "window";
    r.stages = {"permissions", "accessCode", "done"};
    r.stopReason = "grace_expired";
    r.expectedStopReason = "grace_expired";
    r.summaryDurationSeconds = 28.25;
    r.summaryPausedSeconds = 0.5;
    r.creditedSeconds = 28;
    r.requirementMet = true;
    r.filePath = "/out/sessions/x/recording.mp4";
    r.fileBytes = 1'234'567;
    r.wallSeconds = 41.125;
    r.pickerCount = 3;
    r.pickerContainsGame = true;
    r.pickerPreselectedGame = true;
    r.notices = {"bonus(2)"};
    r.focusRestores = 1;
    r.manifestStatus = "completed";
    r.manifestEndReason = "grace_expired";
    // 28.2 and 28.1 have no exact binary form, so the round trip holds only if numbers are written
    // with enough digits to be read back unchanged.
    r.tracks = {{"video", 28.2}, {"audio", 28.1}};
    r.windowPixelWidth = 1600;
    r.windowPixelHeight = 1000;
    r.displayPixelWidth = 2560;
    r.displayPixelHeight = 1600;
    r.expectedVideoWidth = 1920;
    r.expectedVideoHeight = 1200;
    r.windowChangesSeen = 7;
    r.seenWindowFrames = {{260, 140, 800, 500}, {0, 0, 1280, 800}};
    r.displayFramePoints = {0, 0, 1280, 800};
    r.cursorPoint = {640, 770};
    r.errors = {"a sentence"};
    return r;
}

TEST(FlowSelfTestReport, EncodingAndDecoding) {
    const JSONValue fresh = FlowSelfTestReport().json();
    ASSERT_NE(fresh.objectPtr(), nullptr);
    // Unset optional strings are left out and not written as null: 28 keys here, and 28 + 3 = 31
    // for the filled report.
    EXPECT_EQ(fresh.objectPtr()->size(), 28u);
    for (const char* key : {"stopReason", "manifestStatus", "manifestEndReason"}) {
        EXPECT_FALSE(fresh[key].has_value()) << key;
    }
    EXPECT_EQ(FlowSelfTestReport::decode(fresh), FlowSelfTestReport());

    const FlowSelfTestReport filled = filledReport();
    EXPECT_EQ(filled.json().objectPtr()->size(), 31u);
    // Goes through the encoded text and not just the JSON value, so escaping and number formatting
    // are covered as well.
    EXPECT_EQ(FlowSelfTestReport::decode(JSONValue::parse(filled.json().encoded(true))), filled);

    // Every non-optional key is required, with its JSON type.
    for (const auto& [key, value] : *fresh.objectPtr()) {
        JSONValue::Object without = *fresh.objectPtr();
        without.erase(key);
        EXPECT_EQ(FlowSelfTestReport::decode(JSONValue(without)), std::nullopt) << key;
    }
    JSONValue::Object wrong = *filled.json().objectPtr();
    // The key is present but holds an array with a string in place of a frame; decoding has to
    // refuse the whole report and not drop the entry.
    wrong["seenWindowFrames"] = JSONValue(JSONValue::Array{JSONValue("260")});
    EXPECT_EQ(FlowSelfTestReport::decode(JSONValue(wrong)), std::nullopt);
}

TEST(FlowSelfTestReport, WrittenPrettyWithSortedKeysAndOwnerOnly) {
    const test::Sandbox sandbox;
    const auto path = sandbox / "report.json";
    // Something is already at the path, so the comparison below also shows that no old text
    // survives.
    sandbox.write("report.json", "an older report, replaced whole");
    filledReport().write(path);
    const std::string text = test::Sandbox::read(path);
    EXPECT_EQ(text, filledReport().json().encoded(true) + "\n");
    // Alphabetical, not in declaration order.
    EXPECT_LT(text.find("\"windowChangesSeen\""), text.find("\"windowPixelWidth\""));
    EXPECT_LT(text.find("\"creditedSeconds\""), text.find("\"scenario\""));
    EXPECT_NE(text.find("\n  \"errors\": [\n    \"a sentence\"\n  ],"), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder that does not exist: the caller gets the error.
    EXPECT_THROW(filledReport().write(sandbox / "missing" / "report.json"), std::system_error);
}

}  // namespace
}  // namespace tolvane
