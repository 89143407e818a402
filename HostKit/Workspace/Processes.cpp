#include "HostKit/Workspace/Processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "HostKit/Bundle/BundleExecutable.hpp"
#include "HostKit/Bundle/InfoPlistStrings.hpp"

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
    // the last ')'. State is field 3, the parent field 4, start time field 22.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessStatus status;
    fields >> status.state >> status.parent;
    std::string skip;
    for (int field = 5; field < 22; ++field) fields >> skip;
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

std::optional<RunningApplication> runningApplication(std::int32_t pid) {
    const std::optional<ProcessStatus> status = processStatus(pid);
    if (!status || status->hasEnded()) return std::nullopt;
    std::optional<std::string> executable = processExecutable(pid);
    if (!executable) return std::nullopt;
    const std::optional<std::filesystem::path> bundle = BundleExecutable::bundleOf(*executable);
    if (!bundle) return std::nullopt;
    RunningApplication running;
    running.pid = pid;
    running.bundlePath = bundle->string();
    running.executablePath = std::move(*executable);
    // Games are among the applications listed: read as the game's own list is.
    if (const auto strings = readInfoPlistStrings(running.bundlePath, maxGameInfoPlistBytes)) {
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
