/*
 * Launches an instance through DetachedProcess and looks up a process's program file through
 * /proc.
 */
#include "HostKit/Workspace/InstanceLaunch.hpp"

#include <unistd.h>

#include "HostKit/Workspace/DetachedProcess.hpp"

namespace tolvane {

pid_t InstanceLaunch::start(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments) {
    // argv[0] is the executable's path, as DetachedProcess passes it.
    const std::vector<std::string> rest(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                        arguments.end());
    // DetachedProcess adds argv[0] itself, so rest lacks the caller's first entry: {"app", "-n"}
    // becomes {"-n"}, and an empty list stays empty.
    return hostkit::DetachedProcess::start(executable, rest);
}

std::optional<std::filesystem::path> InstanceLaunch::executableOf(pid_t pid) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // An unreadable link also ends here, not just an ended process.
    if (error) return std::nullopt;
    return path;
}

pid_t InstanceLaunch::currentProcess() { return ::getpid(); }

}  // namespace tolvane
