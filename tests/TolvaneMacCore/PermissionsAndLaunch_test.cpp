/*
 * Checks the decisions taken at launch from the permissions and the command line. A snapshot of
 * the two permissions answers simple questions, the gate combines it with a fresh screen check and
 * the run's state to choose the next step, and the report prints the snapshot as one line of JSON.
 * Launch options are parsed leniently: words that are not understood are passed over without an
 * error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Base/LaunchOptions.hpp"
#include "TolvaneMacCore/Recording/PermissionStatusReport.hpp"

namespace tolvane {
namespace {

using M = MicrophoneState;
using G = GateDecision;

// The first value is the screen permission, the second the microphone state. Ready needs both. A
// microphone that was not asked about can still be requested, while denied and restricted lead to
// the settings, whatever the screen value says.
TEST(PermissionSnapshot, Questions) {
    const PermissionSnapshot notDetermined{true, M::notDetermined};
    EXPECT_FALSE(notDetermined.isReady());
    EXPECT_TRUE(notDetermined.shouldReturnToGate());
    EXPECT_TRUE(notDetermined.canRequestMicrophone());
    EXPECT_FALSE(notDetermined.microphoneNeedsSettings());
    EXPECT_TRUE((PermissionSnapshot{true, M::restricted}).microphoneNeedsSettings());
    EXPECT_TRUE((PermissionSnapshot{false, M::denied}).microphoneNeedsSettings());
    EXPECT_TRUE((PermissionSnapshot{true, M::authorized}).isReady());
    EXPECT_FALSE((PermissionSnapshot{false, M::authorized}).isReady());

    EXPECT_EQ(microphone_state::fromRawValue("notDetermined"), M::notDetermined);
    // Raw values are matched with exact case, and an unknown one gives nullopt instead of a
    // default.
    EXPECT_EQ(microphone_state::fromRawValue("Authorized"), std::nullopt);
}

TEST(PermissionGate, Decisions) {
    struct Row {
        const char* name;
        PermissionSnapshot snapshot;
        // Outcome of a separate, newer screen check; nullopt means it is unknown and is treated
        // like a refusal.
        std::optional<bool> fresh;
        bool relaunched;
        bool session;
        G expected;
    };
    // The microphone is judged first: without it the gate is shown even if the screen was just
    // granted. With both in the snapshot the run advances, also during a session. A grant seen
    // only by the fresh check asks for a relaunch, but not a second time and not in the middle of
    // a session; those two cases wait for the system.
    const std::vector<Row> rows = {
        {"microphone not asked yet", {true, M::notDetermined}, true, false, false, G::showGate},
        {"microphone denied", {true, M::denied}, true, false, false, G::showGate},
        {"both granted", {true, M::authorized}, std::nullopt, true, true, G::advance},
        {"screen freshly granted", {false, M::authorized}, true, false, false, G::relaunch},
        {"screen granted, already relaunched",
         {false, M::authorized},
         true,
         true,
         false,
         G::waitForSystem},
        {"screen granted during a session",
         {false, M::authorized},
         true,
         false,
         true,
         G::waitForSystem},
        {"screen not granted", {false, M::authorized}, false, false, false, G::showGate},
        {"screen grant unknown", {false, M::authorized}, std::nullopt, false, false, G::showGate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PermissionGate::decide(row.snapshot, row.fresh, row.relaunched, row.session),
                  row.expected);
    }
}

TEST(PermissionStatusReport, RendersOneSortedLine) {
    struct Row {
        PermissionStatusReport report;
        std::string line;
    };
    const std::vector<Row> rows = {
        {{{true, M::authorized}, "com.tolvane.varirode.macos", "developer"},
         R"({"bundleId":"com.tolvane.varirode.macos","microphone":"authorized","screenRecording":true,"signing":"developer"})"},
        {{{false, M::notDetermined}, "a/b", "unsigned"},
         R"({"bundleId":"a/b","microphone":"notDetermined","screenRecording":false,"signing":"unsigned"})"},
        {{{false, M::restricted}, "q\"uo\\te\nline", "adhoc"},
         R"({"bundleId":"q\"uo\\te\nline","microphone":"restricted","screenRecording":false,"signing":"adhoc"})"},
        {{{false, M::denied}, std::string("ctl\x01") + "\xFF", "unknown"},
         "{\"bundleId\":\"ctl\\u0001\xEF\xBF\xBD\",\"microphone\":\"denied\",\"screenRecording\":"
         "false,"
         "\"signing\":\"unknown\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);  // each expected line names its row
        const std::string line = row.report.jsonLine();
        EXPECT_EQ(line, row.line);
        // A raw newline would split the report for a reader that takes one line at a time.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(LaunchOptions, Parsing) {
    struct Row {
        std::vector<std::string> arguments;
        LaunchOptions expected;
    };
    auto options = [](bool status, std::optional<std::string> path, bool relaunched) {
        LaunchOptions o;
        o.permissionsStatus = status;
        o.outputPath = std::move(path);
        o.relaunched = relaunched;
        return o;
    };
    // The word after --output is its value whatever it looks like, so --relaunched is swallowed as
    // a path in the second row. A trailing --output has no value and leaves the path empty, and
    // the last of several paths wins. Spellings with an equals sign or other letter case do not
    // match and change nothing.
    const std::vector<Row> rows = {
        {{}, options(false, std::nullopt, false)},
        {{"--output", "--relaunched"}, options(false, "--relaunched", false)},
        {{"--permissions-status", "--output"}, options(true, std::nullopt, false)},
        {{"--output", "/a", "--output", "/b"}, options(false, "/b", false)},
        {{"--output=/a", "--Relaunched", "--PERMISSIONS-STATUS"},
         options(false, std::nullopt, false)},
        {{"--relaunched", "--relaunched", "--permissions-status"},
         options(true, std::nullopt, true)},
        {{"--local-platform=9000", "--permissions-status"}, options(true, std::nullopt, false)},
    };
    for (const auto& row : rows) {
        std::string words;  // the arguments name the row
        for (const std::string& argument : row.arguments) words += " " + argument;
        EXPECT_EQ(LaunchOptions(row.arguments), row.expected) << "arguments:" << words;
    }

    // The whole argument vector: the program path never counts as an option.
    EXPECT_EQ(LaunchOptions::fromProcessArguments({"--permissions-status"}), LaunchOptions());
    // The first element is dropped without a look, so a program path ending in --output does not
    // take --relaunched as its value.
    EXPECT_EQ(LaunchOptions::fromProcessArguments({"/opt/App/--output", "--relaunched"}),
              options(false, std::nullopt, true));
    // An empty vector has no program path to drop and must give the defaults too.
    EXPECT_EQ(LaunchOptions::fromProcessArguments({}), LaunchOptions());
}

}  // namespace
}  // namespace tolvane
