/*
 * Starts a helper process that logs calls to a file, and answers questions about them by reading
 * that file afresh each time. The constructor spawns the process, calls() filters the parsed log
 * by method, and waitForCalls() polls calls() until enough are there, the process has ended or the
 * limit passes. The wait and the destructor share ended_: once the process has been reaped, its
 * pid must not be signalled or waited for again.
 */
#include "tests/support/FakeSessionService.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/SpawnVectors.hpp"

namespace tolvane::test {

namespace {

// One call per non-empty line, split at tabs: a line of a, tab, b gives {"a", "b"}. A log that
// does not exist yet gives an empty list. Blank lines are dropped, so calls() can rely on front().
std::vector<FakeSessionService::Call> readLog(const std::filesystem::path& log) {
    std::vector<FakeSessionService::Call> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        FakeSessionService::Call fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (!fields.empty()) calls.push_back(std::move(fields));
    }
    return calls;
}

}  // namespace

FakeSessionService::FakeSessionService(const std::filesystem::path& log,
                                       const std::vector<std::string>& services,
                                       const std::map<std::string, std::string>& environment)
    : log_(log) {
    std::vector<std::string> arguments{log.string()};
    arguments.insert(arguments.end(), services.begin(), services.end());
    const SpawnVectors vectors(TOLVANE_FAKE_SESSION_SERVICE_BIN, arguments, environment);
    if (::posix_spawn(&pid_, TOLVANE_FAKE_SESSION_SERVICE_BIN, nullptr, nullptr, vectors.argv(),
                      vectors.envp()) != 0) {
        // A throw here skips the destructor, so no pid is signalled for a process that never
        // started.
        throw std::runtime_error("cannot start the fake session service");
    }
}

FakeSessionService::~FakeSessionService() {
    if (ended_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool FakeSessionService::ready() const { return waitForCalls("ready", 1); }

std::vector<FakeSessionService::Call> FakeSessionService::calls(const std::string& method) const {
    std::vector<Call> found;
    for (auto& call : readLog(log_)) {
        if (call.front() == method) found.push_back(std::move(call));
    }
    return found;
}

bool FakeSessionService::waitForCalls(const std::string& method, std::size_t count,
                                      std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (calls(method).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A service that died cannot log what is waited for.
        int status = 0;
        if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
        // The log is read once more, as the process may have written its last calls after the loop
        // counted them.
        if (ended_) return calls(method).size() >= count;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void installFakeOpener(const std::filesystem::path& folder, const std::filesystem::path& log) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path opener = folder / "xdg-open";
    {
        // The stream closes at the end of this block, so the script is whole on disk before it is
        // made executable.
        std::ofstream out(opener);
        // One line per call, each argument in brackets: "[first][second]".
        out << "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '"
            << log.string() << "'\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string value = folder.string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
}

}  // namespace tolvane::test
