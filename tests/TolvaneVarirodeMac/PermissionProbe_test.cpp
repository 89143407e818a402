// The fresh-process permission probe against small helper programs: what their status line
// says decides the answer, and a helper that never answers is ended within the bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "TolvaneVarirodeMac/Host/PermissionService.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

std::filesystem::path script(const test::Sandbox& sandbox, const std::string& name,
                             const std::string& body) {
    const auto path = sandbox.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
}

TEST(PermissionProbe, AnswerIsTheStatusLinesBoolean) {
    const test::Sandbox sandbox;
    struct Row {
        std::string body;
        bool sees;
    };
    const std::vector<Row> rows = {
        {R"(echo '{"bundleId":"x","microphone":"authorized","screenRecording":true,"signing":"unsigned"}')",
         true},
        {R"(echo '{"screenRecording":false}')", false},
        {R"(echo '{"screenRecording":"true"}')", false},
        {R"(echo '[true]')", false},
        {"echo 'not json'", false},
        {"exit 0", false},
        // The argument it was given must be the status command's.
        {R"([ "$1" = "--permissions-status" ] && [ $# -eq 1 ] && echo '{"screenRecording":true}')",
         true},
    };
    int i = 0;
    for (const auto& row : rows) {
        const auto helper = script(sandbox, "helper" + std::to_string(i++), row.body);
        EXPECT_EQ(PermissionService::probeSeesScreenRecording(helper, 10s, 1s), row.sees)
            << row.body;
    }
    EXPECT_FALSE(PermissionService::probeSeesScreenRecording(sandbox / "missing", 10s, 1s));
}

TEST(PermissionProbe, HelperThatNeverAnswersIsKilledWithinTheBound) {
    const test::Sandbox sandbox;
    // Ignores SIGTERM, so only the SIGKILL after the grace ends it; it prints its id first,
    // without a line break, so the half-written output must not count as an answer.
    const auto pidFile = sandbox / "pid";
    const auto helper = script(sandbox, "stuck",
                               "trap '' TERM\necho $$ > '" + pidFile.string() +
                                   "'\nprintf '{\"screenRecording\":true'\n"
                                   "while :; do sleep 1; done");
    const auto start = std::chrono::steady_clock::now();
    const bool sees = PermissionService::probeSeesScreenRecording(helper, 1s, 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sees);
    EXPECT_GE(took, 1s);
    // Time-out plus two grace periods, with room for a busy machine.
    EXPECT_LT(took, 1s + 2 * 200ms + 2s);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the helper was killed and reaped";
}

}  // namespace
}  // namespace tolvane
