#include "HostKit/Workspace/OpenURL.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane {

bool openURL(const std::string& link) {
    // A link starting with "-" would read as an option of the opener.
    if (link.empty() || link.front() == '-') return false;
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(link.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    // xdg-open returns once the handler has been started; waiting for it here would hold the
    // caller (the main thread) for as long as the desktop takes.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace tolvane
