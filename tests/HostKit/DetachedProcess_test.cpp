#include "HostKit/Workspace/DetachedProcess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::hostkit {
namespace {

namespace fs = std::filesystem;

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] parent, [3] session.
std::vector<std::string> statFields(std::int32_t pid) {
    const std::string line = test::Sandbox::read("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(line.substr(line.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// Whether the process sleeps inside its own program's nanosleep: by then its dynamic loader has
// opened, mapped and closed its libraries, so its descriptor table is the one the program keeps.
// /proc/<pid>/syscall names the system call a blocked task is in, its number first.
bool asleepInNanosleep(std::int32_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (statFields(pid).at(0) != "S") return false;
    std::istringstream call(test::Sandbox::read(base + "/syscall"));
    long number = -1;
    call >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

TEST(DetachedProcess, StartsInItsOwnSessionWithNothingButTheStandardDescriptors) {
    test::Sandbox sandbox;
    const std::int32_t pid = DetachedProcess::start("/bin/sleep", {"600"});
    // The call returns once the new image runs.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename(), "sleep");
    EXPECT_EQ(statFields(pid).at(3), std::to_string(pid)) << "it leads a session of its own";
    // posix_spawn returns as the exec begins; the loader then holds a library open on
    // descriptor 3 for a moment, so the table is read once sleep has settled in its sleep.
    EXPECT_TRUE(test::eventually([&] { return asleepInNanosleep(pid); }))
        << "sleep never reached its nanosleep";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        descriptors.push_back(entry.path().filename());
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Reaped by the launcher's own thread: the pid leaves the process table.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

    EXPECT_THROW(DetachedProcess::start(sandbox / "missing", {}), std::system_error);
    EXPECT_THROW(DetachedProcess::startAfterThisProcessEnds(sandbox / "missing", {}),
                 std::system_error);
}

TEST(DetachedProcess, ARelaunchStartsOnlyOnceThisProcessHasEnded) {
    test::Sandbox sandbox;
    const fs::path out = sandbox / "seen";
    // The relaunched program writes its pid, then its parent and its session.
    const std::string report =
        "{ echo $$; cut -d' ' -f4,6 /proc/$$/stat; } > \"$1.part\" && mv \"$1.part\" \"$1\"";
    int gate[2];
    int ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);
    // "This process" is a child of the test: it asks for the relaunch, hands over the waiting
    // child's pid, then lives until the test closes the gate.
    const pid_t old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        ::close(gate[1]);
        ::close(ready[0]);
        std::int32_t waiting = -1;
        try {
            waiting = DetachedProcess::startAfterThisProcessEnds(
                "/bin/sh", {"-c", report, "sh", out.string()});
        } catch (...) {
        }
        (void)!::write(ready[1], &waiting, sizeof waiting);
        char byte = 0;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    std::int32_t waiting = -1;
    ASSERT_EQ(::read(ready[0], &waiting, sizeof waiting), static_cast<ssize_t>(sizeof waiting));
    ::close(ready[0]);
    ASSERT_GT(waiting, 0);
    // While the old process lives, its relaunch is still the old program image, waiting.
    const std::string self = "/proc/" + std::to_string(old) + "/exe";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(waiting) + "/exe"),
              fs::read_symlink(self));
    EXPECT_FALSE(fs::exists(out));

    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
    std::istringstream seen(test::Sandbox::read(out));
    std::string pid;
    std::string parent;
    std::string session;
    seen >> pid >> parent >> session;
    EXPECT_EQ(pid, std::to_string(waiting));
    EXPECT_NE(parent, std::to_string(old)) << "started while the old process still ran";
    EXPECT_EQ(session, pid) << "the relaunched program leads a session of its own";
}

}  // namespace
}  // namespace tolvane::hostkit
