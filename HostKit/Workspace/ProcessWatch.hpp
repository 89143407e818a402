#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tolvane::hostkit {

// Whether a process with this pid exists: kill(pid, 0), where a refusal
// (EPERM) means it exists but is not ours to signal.
bool processExists(std::int32_t pid);

// Calls `exited` once, on a thread of its own, when the process ends. The
// process is pinned with a pidfd at construction, so a pid reused later by
// another program is never mistaken for it; a process already gone fires at
// once. Destruction cancels the watch and waits for a call in progress.
class ProcessExitWatch final {
public:
    ProcessExitWatch(std::int32_t pid, std::function<void()> exited);
    ~ProcessExitWatch();
    ProcessExitWatch(const ProcessExitWatch&) = delete;
    ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvane::hostkit
