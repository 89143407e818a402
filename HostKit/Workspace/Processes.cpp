#include "HostKit/Workspace/Processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "HostKit/Bundle/InfoPlistStrings.hpp"

extern char** environ;

namespace tolvane::hostkit {

namespace {

std::optional<std::uint64_t> bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::uint64_t seconds = 0;
            if (in >> seconds) return seconds;
            return std::nullopt;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

int pidfdOpen(std::int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signalNumber) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// Removes the ended child from the process table as soon as it exits, so no
// zombie is left behind and /proc stops listing it.
void reapWhenDone(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string folderStem(const std::string& bundle) {
    const std::size_t slash = bundle.rfind('/');
    std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.resize(name.size() - 4);
    return name;
}

}  // namespace

std::optional<ProcessStatus> processStatus(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses; fields resume after
    // the last ')'. State is field 3, start time field 22.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessStatus status;
    fields >> status.state;
    std::string skip;
    for (int field = 4; field < 22; ++field) fields >> skip;
    fields >> status.startTicks;
    if (!fields) return std::nullopt;
    return status;
}

std::optional<std::string> processExecutable(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string target(4096, '\0');
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::optional<std::chrono::system_clock::time_point> launchDate(std::uint64_t startTicks) {
    const std::optional<std::uint64_t> boot = bootTimeSeconds();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticksPerSecond <= 0) return std::nullopt;
    const std::uint64_t ms =
        *boot * 1000 + startTicks * 1000 / static_cast<std::uint64_t>(ticksPerSecond);
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::vector<std::int32_t> processIds() {
    std::vector<std::int32_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && pid > 0 &&
                pid <= std::numeric_limits<std::int32_t>::max()) {
                pids.push_back(static_cast<std::int32_t>(pid));
            }
        }
        ::closedir(proc);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> bundleOfExecutable(const std::string& executable) {
    static constexpr std::string_view marker = "/Contents/MacOS/";
    const std::size_t at = executable.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string bundle = executable.substr(0, at);
    const std::string name = executable.substr(at + marker.size());
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<RunningApplication> runningApplication(std::int32_t pid) {
    const std::optional<ProcessStatus> status = processStatus(pid);
    if (!status || status->hasEnded()) return std::nullopt;
    std::optional<std::string> executable = processExecutable(pid);
    if (!executable) return std::nullopt;
    std::optional<std::string> bundle = bundleOfExecutable(*executable);
    if (!bundle) return std::nullopt;
    RunningApplication running;
    running.pid = pid;
    running.bundlePath = std::move(*bundle);
    running.executablePath = std::move(*executable);
    if (const auto strings = readInfoPlistStrings(running.bundlePath)) {
        if (const auto found = strings->find("CFBundleIdentifier"); found != strings->end()) {
            running.bundleIdentifier = found->second;
        }
        if (const auto found = strings->find("CFBundleName");
            found != strings->end() && !found->second.empty()) {
            running.bundleName = found->second;
        }
    }
    if (!running.bundleName) running.bundleName = folderStem(running.bundlePath);
    running.startTicks = status->startTicks;
    running.launchDate = launchDate(status->startTicks);
    return running;
}

std::optional<std::uint32_t> processOwner(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    // The "Uid:" line of the status (real, effective, saved, file system), not the owner of
    // the /proc folder: a process that is not dumpable has that folder owned by root.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::uint64_t real = 0;
        std::uint64_t effective = 0;
        if (!(fields >> real >> effective)) return std::nullopt;
        return static_cast<std::uint32_t>(effective);
    }
    return std::nullopt;
}

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> found;
    const auto self = static_cast<std::uint32_t>(::geteuid());
    for (std::int32_t pid : processIds()) {
        // Another user's copy of an application on the same machine is not one of ours: it
        // neither counts as running for a launch nor shows as a game to record.
        if (processOwner(pid) != self) continue;
        if (std::optional<RunningApplication> running = runningApplication(pid)) {
            found.push_back(std::move(*running));
        }
    }
    return found;
}

std::int32_t spawnInNewSession(const std::string& executable) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // A new session, so the child is not in our process group or terminal; an
    // empty signal mask and default dispositions, because we block SIGTERM
    // and ignore SIGPIPE ourselves and both would otherwise be inherited.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Only the standard descriptors cross over: stdin from /dev/null, our
    // output streams, nothing from 3 up.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string argument0 = executable;
    char* argv[] = {argument0.data(), nullptr};
    pid_t child = 0;
    const int result =
        ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "posix_spawn");
    reapWhenDone(child);
    return child;
}

bool signalProcess(std::int32_t pid, ProcessSignal signal,
                   const std::function<bool()>& stillTheSame) {
    if (pid <= 0) return false;  // 0 and negatives address process groups
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return false;  // already gone
    bool sent = false;
    // The pidfd pins one process; asking now guards against a pid that was
    // reused since the caller saw it.
    if (stillTheSame()) {
        sent = pidfdSendSignal(pidfd, signal == ProcessSignal::kill ? SIGKILL : SIGTERM) == 0;
    }
    ::close(pidfd);
    return sent;
}

}  // namespace tolvane::hostkit
