#pragma once

#include <sys/types.h>

namespace tolvane {

// Whether a process id is in use, without touching the process: the null signal.
struct ProcessProbe final {
    ProcessProbe() = delete;

    // True when `pid` names a process, also one of another user that we may not signal (EPERM).
    // False for ids of 0 or below.
    static bool exists(pid_t pid);
    static pid_t currentID();
};

}  // namespace tolvane
