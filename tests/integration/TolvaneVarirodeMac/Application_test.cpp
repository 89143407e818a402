// The DEV application as its own process: a refused platform-flow rehearsal ends with one line
// and 2 before anything is built, and SIGTERM, sent at once and twice, quits it cleanly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SpawnVectors.hpp"

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;

struct Ended {
    int status = -1;  // the exit status; -1 when it was killed or did not end in time
    std::string errors;
};

// Whether the process's main thread blocks SIGTERM ("SigBlk" of its status, a hexadecimal
// mask whose bit n - 1 stands for signal n).
bool sigtermBlocked(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1u;
    }
    return false;
}

// Starts the DEV application offscreen with its own Application Support and settings, hands
// it `signals` SIGTERMs as soon as it can take them and waits up to 60 s for it to end.
Ended runApplication(const test::Sandbox& sandbox, const std::vector<std::string>& options,
                     int signals) {
    const test::SpawnVectors vectors(TOLVANE_DEV_APP_BIN, options,
                                     {{"QT_QPA_PLATFORM", "offscreen"},
                                      {"XDG_DATA_HOME", (sandbox / "data").string()},
                                      {"XDG_CONFIG_HOME", (sandbox / "config").string()}});

    const fs::path errors = sandbox / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, TOLVANE_DEV_APP_BIN, &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << TOLVANE_DEV_APP_BIN << ": " << std::strerror(spawned);
        return ended;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (signals > 0) {
        // Once `main` has blocked SIGTERM, most likely before the loop runs: the signal waits
        // until the loop reads it.
        while (!sigtermBlocked(pid) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < signals; ++i) ::kill(pid, SIGTERM);
    }
    const std::optional<int> status =
        test::waitOrKill(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  limit - std::chrono::steady_clock::now()));
    if (!status) {
        ADD_FAILURE() << "the application did not end";
        return ended;
    }
    if (WIFEXITED(*status)) ended.status = WEXITSTATUS(*status);
    ended.errors = test::Sandbox::read(errors);
    return ended;
}

TEST(Application, ARefusedRehearsalEndsWithTwoBeforeAnythingIsBuilt) {
    test::Sandbox sandbox;
    const Ended ended = runApplication(sandbox, {"--flow-selftest-platform"}, 0);
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.errors, "--flow-selftest-platform refused: needs_local_platform_with_a_port\n");
    // Neither Application Support nor the settings were touched.
    EXPECT_FALSE(fs::exists(sandbox / "data"));
    EXPECT_FALSE(fs::exists(sandbox / "config"));
}

TEST(Application, SigtermQuitsCleanlyAndASecondOneDoesNotKill) {
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        test::Sandbox sandbox;
        const Ended ended = runApplication(sandbox, {}, signals);
        EXPECT_EQ(ended.status, 0) << ended.errors;
    }
}

}  // namespace
}  // namespace tolvane
