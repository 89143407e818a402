// "--record-selftest" as the DEV application's command line runs it, under scripts/rig.sh
// (Xvfb, openbox, PulseAudio with its default sink muted): the test game beside the DEV bundle
// is recorded with a pause, the report is written and the exit status follows its errors; the
// game's own sound is heard although the output is muted. Without a sound server the run
// refuses at once, and without a display it fails with a reason instead of hanging.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

// Runs the DEV executable with `arguments` and the environment prefix `env` (for example
// "PULSE_SERVER=x"); its exit status, or -1.
int runDev(const std::string& env, const std::string& arguments) {
    const std::string command =
        env + " '" + std::string(TOLVANE_DEV_APP_BIN) + "' " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<RecordingReport> readReport(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return RecordingReport::decode(JSONValue::parse(text));
}

bool rigPresent() {
    return std::getenv("DISPLAY") != nullptr && std::system("pactl info >/dev/null 2>&1") == 0;
}

TEST(RecordSelfTest, RecordsTheSiblingTestGameWithAPause) {
    if (!rigPresent()) GTEST_SKIP() << "needs an X display and a sound server (scripts/rig.sh)";
    ASSERT_EQ(std::system("pactl set-sink-mute @DEFAULT_SINK@ 1"), 0);
    test::Sandbox sandbox;
    const auto movie = sandbox.path() / "movie" / "selftest.mp4";
    const auto reportFile = sandbox.path() / "report.json";
    const int status =
        runDev("", "--record-selftest --seconds 5 --pause-at 1.5 --pause-for 1.5 --output '" +
                       movie.string() + "' --report '" + reportFile.string() + "'");
    const auto report = readReport(reportFile);
    ASSERT_TRUE(report) << "no report";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(report->errors.empty()) << report->errors.front();
    EXPECT_EQ(report->outputPath, movie.string());
    EXPECT_GT(report->fileBytes, 0);
    EXPECT_EQ(report->targetApp, "Tolvane Test Game");
    EXPECT_NEAR(report->pausedSeconds, 1.5, 0.5);
    EXPECT_NEAR(report->timelineSeconds, 3.5, 0.7);
    // The test game's tone (a quarter of full scale) reaches the game track through the muted
    // sink: each application's sound is taken before the sink's mute applies.
    EXPECT_GT(report->gamePeak, 0.1);
    ASSERT_EQ(report->tracks.size(), 3u);
    EXPECT_EQ(report->tracks[0].kind, "video");
    EXPECT_EQ(report->tracks[1].kind, "audio");
    EXPECT_EQ(report->tracks[2].kind, "audio");
    for (const auto& track : report->tracks) EXPECT_NEAR(track.durationSeconds, 3.5, 0.7);
}

TEST(RecordSelfTest, RefusesOrFailsWithAReasonInsteadOfHanging) {
    if (!rigPresent()) GTEST_SKIP() << "needs an X display and a sound server (scripts/rig.sh)";
    test::Sandbox sandbox;
    const auto movie = sandbox.path() / "movie.mp4";
    const auto reportFile = sandbox.path() / "report.json";
    const std::string options = "--record-selftest --seconds 3 --output '" + movie.string() +
                                "' --report '" + reportFile.string() + "'";
    struct Row {
        const char* name;
        std::string env;
        std::string options;
        std::string firstError;
    };
    const std::vector<Row> rows = {
        {"no sound server", "PULSE_SERVER=unix:/nonexistent/native", options,
         "refusing to run: mute the output or set its volume to 0 first (the self-test never "
         "changes the volume)"},
        {"inconsistent timing", "", options + " --pause-at 2 --pause-for 2",
         "inconsistent timing options"},
        {"another game", "", options + " --game /usr/bin",
         "self-test is only available in the DEV build, for its sibling test game"},
        // The game runs without a window; the recording finds none to capture.
        {"no display", "env -u DISPLAY", options, "start failed: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(reportFile);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(runDev(row.env, row.options), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(40));
        const auto report = readReport(reportFile);
        ASSERT_TRUE(report);
        ASSERT_FALSE(report->errors.empty());
        EXPECT_EQ(report->errors.front().rfind(row.firstError, 0), 0u) << report->errors.front();
    }
    // A report that cannot be written fails the run even though the recording itself refused
    // nothing else.
    EXPECT_EQ(
        runDev("", "--record-selftest --seconds 2 --output '" + movie.string() + "' --report '" +
                       (sandbox.path() / "no" / "report.json").string() + "'"),
        1);
}

}  // namespace
}  // namespace tolvane
