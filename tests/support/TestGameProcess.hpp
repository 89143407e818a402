#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Sandbox.hpp"

extern char** environ;

namespace tolvane::test {

// One running copy of the test game (or of a copy of its executable), started with `options`
// and ended with `endSignal` when the test lets go of it.
class TestGameProcess {
public:
    explicit TestGameProcess(std::vector<std::string> options, int endSignal = SIGKILL,
                             std::string executable = TOLVANE_TESTGAME_BIN)
        : endSignal_(endSignal) {
        options.insert(options.begin(), executable);
        std::vector<char*> argv;
        for (std::string& option : options) argv.push_back(option.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ),
                  0);
    }
    ~TestGameProcess() { stop(endSignal_); }
    TestGameProcess(const TestGameProcess&) = delete;
    TestGameProcess& operator=(const TestGameProcess&) = delete;

    std::int32_t pid() const { return pid_; }

    // Sends `signal` and waits until the game has exited; nothing once it has.
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    int endSignal_;
    pid_t pid_ = 0;
};

// A test game that carries out request lines ("move X Y", "close", ...) read from a file of
// its own in the sandbox when it receives SIGUSR1; killed at the end.
class RequestedTestGame {
public:
    RequestedTestGame(const Sandbox& sandbox, std::vector<std::string> options,
                      std::string executable = TOLVANE_TESTGAME_BIN)
        : requests_((sandbox.path() / ("requests-" + std::to_string(++count_))).string()),
          process_(withRequests(std::move(options), requests_), SIGKILL, std::move(executable)) {}

    std::int32_t pid() const { return process_.pid(); }

    void request(const std::string& line) const {
        std::ofstream(requests_) << line << "\n";
        ::kill(process_.pid(), SIGUSR1);
    }

    void stop(int signal) { process_.stop(signal); }

private:
    static std::vector<std::string> withRequests(std::vector<std::string> options,
                                                 const std::string& requests) {
        options.insert(options.begin(), {"--requests", requests});
        return options;
    }

    static inline int count_ = 0;
    std::string requests_;
    TestGameProcess process_;
};

}  // namespace tolvane::test
