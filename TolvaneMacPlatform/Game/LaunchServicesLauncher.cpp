#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "TolvaneMacPlatform/Game/Posix.hpp"

extern char** environ;

namespace tolvane {

namespace {

struct ProcStat {
    char state = '?';
    std::uint64_t startTicks = 0;
};

std::optional<ProcStat> readStat(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses; fields resume after
    // the last ')'. State is field 3, start time field 22.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcStat stat;
    fields >> stat.state;
    std::string skip;
    for (int field = 4; field < 22; ++field) fields >> skip;
    fields >> stat.startTicks;
    if (!fields) return std::nullopt;
    return stat;
}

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

std::optional<std::chrono::system_clock::time_point> launchDate(std::uint64_t startTicks) {
    const std::optional<std::uint64_t> boot = bootTimeSeconds();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticksPerSecond <= 0) return std::nullopt;
    const std::uint64_t ms = *boot * 1000 + startTicks * 1000 / static_cast<std::uint64_t>(ticksPerSecond);
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::optional<std::string> executablePath(std::int32_t pid) {
    std::string target(4096, '\0');
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The bundle folder of an executable at <bundle>.app/Contents/MacOS/<name>.
std::optional<std::string> bundleOfExecutable(const std::string& executable) {
    static constexpr std::string_view marker = "/Contents/MacOS/";
    const std::size_t at = executable.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string bundle = executable.substr(0, at);
    const std::string name = executable.substr(at + marker.size());
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return std::nullopt;
    return bundle;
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

const char* const failedReason = "the game could not be opened";

}  // namespace

GameError LaunchServicesLauncher::classify(int spawnErrno) {
    if (spawnErrno == EACCES || spawnErrno == EPERM) {
        return GameError(GameErrorCode::launchBlocked, "the system did not allow the game to open");
    }
    return GameError(GameErrorCode::launchFailed, failedReason);
}

std::optional<RunningGameInfo> LaunchServicesLauncher::info(std::int32_t pid) {
    const std::optional<ProcStat> stat = readStat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    std::optional<std::string> executable = executablePath(pid);
    if (!executable) return std::nullopt;
    const std::optional<std::string> bundle = bundleOfExecutable(*executable);
    if (!bundle) return std::nullopt;
    RunningGameInfo running;
    running.pid = pid;
    running.bundleURL = *bundle;
    running.executableURL = *executable;
    if (const auto strings = hostkit::readInfoPlistStrings(*bundle)) {
        if (const auto found = strings->find("CFBundleIdentifier"); found != strings->end()) {
            running.bundleId = found->second;
        }
    }
    running.launchDate = launchDate(stat->startTicks);
    return running;
}

std::vector<RunningGameInfo> LaunchServicesLauncher::runningApplications(const std::string& bundleId) {
    std::vector<std::int32_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<std::int32_t>(pid));
        }
        ::closedir(proc);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<RunningGameInfo> found;
    for (std::int32_t pid : pids) {
        std::optional<RunningGameInfo> running = info(pid);
        if (!running || running->bundleId != bundleId) continue;
        remember(pid);
        found.push_back(std::move(*running));
    }
    return found;
}

RunningGameInfo LaunchServicesLauncher::open(const std::filesystem::path& applicationAt) {
    const auto strings = hostkit::readInfoPlistStrings(applicationAt.string());
    if (!strings) throw GameError(GameErrorCode::launchFailed, failedReason);
    const auto name = strings->find("CFBundleExecutable");
    if (name == strings->end()) throw GameError(GameErrorCode::launchFailed, failedReason);
    try {
        Posix::requireComponent(name->second);
    } catch (const GameError&) {
        throw GameError(GameErrorCode::launchFailed, failedReason);
    }
    const std::string executable = (applicationAt / "Contents" / "MacOS" / name->second).string();

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // A new session, so the game is not in our process group or terminal; an
    // empty signal mask and default dispositions, because we block SIGTERM
    // and ignore SIGPIPE ourselves and both would otherwise be inherited.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Only the standard descriptors cross over: stdin from /dev/null, our
    // output streams, nothing from 3 up.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string argument0 = executable;
    char* argv[] = {argument0.data(), nullptr};
    pid_t child = 0;
    const int result = ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw classify(result);
    reapWhenDone(child);
    remember(child);

    RunningGameInfo running;
    running.pid = child;
    if (const auto id = strings->find("CFBundleIdentifier"); id != strings->end()) running.bundleId = id->second;
    running.bundleURL = applicationAt;
    running.executableURL = executable;
    if (const auto stat = readStat(child)) running.launchDate = launchDate(stat->startTicks);
    return running;
}

void LaunchServicesLauncher::remember(std::int32_t pid) {
    const std::optional<ProcStat> stat = readStat(pid);
    if (!stat) return;
    std::lock_guard lock(mutex_);
    startTicks_[pid] = stat->startTicks;
}

void LaunchServicesLauncher::signal(std::int32_t pid, int signalNumber) {
    if (pid <= 0) return;  // 0 and negatives address process groups
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return;  // already gone
    // The pidfd pins one process; checking it now guards against a pid that
    // was reused since we saw it.
    const std::optional<ProcStat> stat = readStat(pid);
    bool same = stat.has_value();
    if (same) {
        std::lock_guard lock(mutex_);
        const auto known = startTicks_.find(pid);
        if (known != startTicks_.end()) {
            same = known->second == stat->startTicks;
        } else {
            same = info(pid).has_value();  // only ever signal bundle applications
        }
    }
    if (same) pidfdSendSignal(pidfd, signalNumber);
    ::close(pidfd);
}

void LaunchServicesLauncher::terminate(std::int32_t pid) { signal(pid, SIGTERM); }

void LaunchServicesLauncher::forceTerminate(std::int32_t pid) { signal(pid, SIGKILL); }

}  // namespace tolvane
