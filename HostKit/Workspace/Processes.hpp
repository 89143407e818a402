#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Processes of this host as the launcher and the capture side see them: the
// process table read from /proc, applications started from a bundle, and
// signals sent through a pidfd so a reused pid is never hit.
namespace tolvane::hostkit {

// What /proc/<pid>/stat tells about one process: the one reader of that file.
struct ProcessStatus {
    char state = '?';              // 'R', 'S', ... ; 'Z' and 'X' have ended
    std::int32_t parent = 0;       // the parent's pid; 0 for the kernel's own
    std::uint64_t startTicks = 0;  // clock ticks after boot; differs for a reused pid

    bool hasEnded() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessStatus> processStatus(std::int32_t pid);

// The target of /proc/<pid>/exe; none when the process is gone or not ours to
// read.
std::optional<std::string> processExecutable(std::int32_t pid);

// The wall-clock time a process started, from its start ticks and the boot
// time; none when the host does not tell.
std::optional<std::chrono::system_clock::time_point> launchDate(std::uint64_t startTicks);

// Every pid listed in /proc, ascending.
std::vector<std::int32_t> processIds();

// One live process whose executable lies in an application bundle.
struct RunningApplication {
    std::int32_t pid = 0;
    std::string bundlePath;
    std::string executablePath;
    std::optional<std::string> bundleIdentifier;  // CFBundleIdentifier of its Info.plist
    std::optional<std::string> bundleName;        // CFBundleName, else the folder's stem
    std::optional<std::chrono::system_clock::time_point> launchDate;
    std::uint64_t startTicks = 0;
};

// The process as a running application; none when it has ended or does not
// run from a bundle.
std::optional<RunningApplication> runningApplication(std::int32_t pid);

// The user the process runs as (its effective user id, from /proc/<pid>/status); none when it
// has ended.
std::optional<std::uint32_t> processOwner(std::int32_t pid);

// Every running application of this process's (effective) user, in pid order, as the
// applications of one desktop session are listed; other users' processes are left out.
std::vector<RunningApplication> runningApplications();

enum class ProcessSignal { terminate, kill };

// Pins the process with a pidfd, then sends the signal only when
// `stillTheSame` (asked while pinned) says the pid still names the process
// the caller means. False when the process is gone, refused or not sent.
bool signalProcess(std::int32_t pid, ProcessSignal signal,
                   const std::function<bool()>& stillTheSame);

}  // namespace tolvane::hostkit
