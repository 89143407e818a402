#include "HostKit/Workspace/InstanceLaunch.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace tolvane {

pid_t InstanceLaunch::start(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the new instance must not die with this one's
    // terminal or process group when the old instance quits.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec as its result, so success
    // means the new image runs.
    const int result =
        ::posix_spawn(&pid, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "posix_spawn");
    return pid;
}

std::optional<std::filesystem::path> InstanceLaunch::executableOf(pid_t pid) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    return path;
}

pid_t InstanceLaunch::currentProcess() { return ::getpid(); }

}  // namespace tolvane
