/*
 * Runs a named function of this executable in a second process and collects how it ended.
 * Registrations fill a table by name, startChild launches the same binary with the flag and the
 * name, and runChildIfAsked in the new process looks the name up and calls the function. The
 * parent passes the pid to waitOrKill and the status from there to exitCode.
 */
#include "tests/support/ChildProcess.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace tolvane::test {

namespace {

constexpr std::string_view flag = "--tolvane-child=";

// The map is a local static so that it exists by the first registration, whatever order the files
// initialize their globals in.
std::map<std::string, ChildMain>& entries() {
    static std::map<std::string, ChildMain> map;
    return map;
}

}  // namespace

std::optional<int> waitOrKill(pid_t pid, std::chrono::milliseconds limit,
                              const std::function<void()>& whileRunning) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return status;
        if (reaped < 0 && errno != EINTR) return std::nullopt;  // not our child, or already reaped
        // Tested after the look at the child, so even a zero limit returns the status of a child
        // that has already ended.
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (whileRunning) whileRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // Blocks until the killed child is reaped; a signal that interrupts the wait only restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

int exitCode(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

ChildEntry::ChildEntry(const std::string& name, ChildMain main) { entries()[name] = main; }

pid_t startChild(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{std::filesystem::read_symlink("/proc/self/exe").string(),
                                   std::string(flag) + name};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers refer into words, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start child " + name);
    }
    return pid;
}

std::optional<int> runChildIfAsked(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], flag.data(), flag.size()) != 0) return std::nullopt;
    const std::string name = argv[1] + flag.size();
    const auto found = entries().find(name);
    if (found == entries().end()) {
        std::cerr << "no child entry named " << name << "\n";
        return 125;
    }
    return found->second(std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace tolvane::test
