#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

// Code that a test runs in a second process of its own executable, so that
// it can kill that process mid-work. A test file names an entry with a
// static ChildEntry; the test starts it with startChild, which runs
// "<this executable> --tolvane-child=<name> <arguments...>"; main sees the
// flag and runs that entry instead of the tests, so the entry is never a
// test of its own that would show up as skipped.
using ChildMain = int (*)(const std::vector<std::string>& arguments);

struct ChildEntry final {
    ChildEntry(const std::string& name, ChildMain main);
};

// Starts the entry `name` with `arguments`; throws std::runtime_error when
// the process cannot be started.
pid_t startChild(const std::string& name, const std::vector<std::string>& arguments);

// Waits for the child `pid` to end, calling `whileRunning` (when set) between looks; once
// `limit` has passed it is killed with SIGKILL and reaped. The status as waitpid gives it, or
// none when it had to be killed. Every path reaps the child.
std::optional<int> waitOrKill(pid_t pid, std::chrono::milliseconds limit,
                              const std::function<void()>& whileRunning = {});
// The exit code of a status from waitOrKill; -1 for none or for an end by a signal.
int exitCode(const std::optional<int>& status);

// The exit status of the entry that argv asks for; nothing when argv has no
// --tolvane-child flag. An unknown name exits 125.
std::optional<int> runChildIfAsked(int argc, char** argv);

}  // namespace tolvane::test
