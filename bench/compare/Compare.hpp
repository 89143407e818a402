#pragma once

// Shared pieces of the side-by-side benchmarks: the cost of a piece of work
// in this process or in a child, and one result row per measurement printed
// as a line of JSON for bench/report.py. Each row carries every round's pair
// (ours, peer) so ratios are formed pair by pair.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvane::bench {

// What one piece of work cost: wall and CPU seconds (user + system, every
// thread) and the peak resident memory of its scope in MiB.
struct Cost {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
};

inline double cpuOf(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuOf(u);
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return 0;
}

// Runs `work` in this process. The peak is the resident high-water mark
// above the resident size just before (the kernel's mark is reset first).
template <typename Work>
Cost measureHere(Work&& work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseKiB = statusKiB("VmRSS:");
    const double cpu0 = selfCpuSeconds();
    const double wall0 = now();
    work();
    Cost cost;
    cost.wallSeconds = now() - wall0;
    cost.cpuSeconds = selfCpuSeconds() - cpu0;
    cost.peakMiB = static_cast<double>(statusKiB("VmHWM:") - baseKiB) / 1024.0;
    return cost;
}

// Runs a program to its end; the peak is the child's whole resident
// high-water mark (sampled every 5 ms). `feed`, when given, writes the child's standard input.
template <typename Feed>
Cost measureChild(const std::vector<std::string>& args, Feed&& feed) {
    int in[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double wall0 = now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        throw std::runtime_error(args[0] + " cannot be started");
    }
    // The child's own high-water mark, read while it runs: the kernel's
    // ru_maxrss of a spawned child starts from this process's resident size
    // (the child runs in our memory until it executes), so it would charge
    // the frames and archives held here to the child.
    std::atomic<bool> exited{false};
    std::atomic<long> peakKiB{0};
    std::thread poller([&] {
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        while (!exited.load()) {
            std::ifstream in(status);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    peakKiB = std::max(peakKiB.load(), std::stol(line.substr(6)));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    signal(SIGPIPE, SIG_IGN);
    feed(in[1]);
    close(in[1]);
    // Waits for the end without reaping, so the pid cannot be reused while
    // the poller still reads it.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const double wall = now() - wall0;
    exited = true;
    poller.join();
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Cost cost;
    cost.wallSeconds = wall;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
    cost.cpuSeconds = cpuOf(usage);
    cost.peakMiB = static_cast<double>(peakKiB.load()) / 1024.0;
    return cost;
}

inline Cost measureChild(const std::vector<std::string>& args) {
    return measureChild(args, [](int) {});
}

inline bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One measurement: the same quantity for ours and the peer in each round.
struct Row {
    std::string name;  // "extract 10,000 files: CPU"
    std::string peer;  // "bsdtar"
    std::string unit;  // "s", "MiB", "GB/s"
    bool higherIsBetter = false;
    std::vector<std::pair<double, double>> rounds;  // (ours, peer); peer < 0: none
    std::string note;

    void print() const {
        std::string line = "{\"name\":" + jsonText(name) + ",\"peer\":" + jsonText(peer) +
                           ",\"unit\":" + jsonText(unit) +
                           ",\"better\":" + (higherIsBetter ? "\"higher\"" : "\"lower\"") +
                           ",\"note\":" + jsonText(note) + ",\"rounds\":[";
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            char pair[96];
            std::snprintf(pair, sizeof pair, "%s[%.6g,%.6g]", i ? "," : "", rounds[i].first,
                          rounds[i].second);
            line += pair;
        }
        line += "]}";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
};

// Rounds from the command line: "--rounds N" (default `fallback`).
inline int roundsFrom(int argc, char** argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

}  // namespace tolvane::bench
