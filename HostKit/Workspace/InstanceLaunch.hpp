#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Starts another instance of an application as a process of its own.
struct InstanceLaunch final {
    InstanceLaunch() = delete;

    // Runs `executable` with `arguments` (argv[0] first; the executable's path
    // is passed in its place) through DetachedProcess, so it outlives this
    // process. Returns once the new program image runs (or throws
    // std::system_error when it cannot start).
    static pid_t start(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments);

    // The program file a running process was started from; nothing when the
    // process is gone.
    static std::optional<std::filesystem::path> executableOf(pid_t pid);

    static pid_t currentProcess();
};

}  // namespace tolvane
