/*
 * Probes a pid with signal 0 after turning away 0 and negatives, which kill reads as process
 * groups.
 */
#include "HostKit/Workspace/ProcessProbe.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

bool ProcessProbe::exists(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

pid_t ProcessProbe::currentID() { return ::getpid(); }

}  // namespace tolvane
