#pragma once

// Here: the bundle's executable started with posix_spawn in a session of its own, found in /proc
// and signalled through a pidfd (HostKit/Workspace), its Info.plist read with libplist
// (HostKit/Bundle).

#include <cstdint>
#include <map>
#include <mutex>

#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameLaunching.hpp"

namespace tolvane {

// The production launcher on this host. A bundle's executable
// (Contents/MacOS/<CFBundleExecutable>) is started with posix_spawn in a new
// session, without a shell and with only the standard descriptors; a running
// application is a process whose /proc/<pid>/exe lies in a bundle, named by
// that bundle's Info.plist. Quitting is SIGTERM, forcing is SIGKILL, both sent
// through a pidfd to the process we saw, never to a reused pid.
class LaunchServicesLauncher final : public GameLaunching {
public:
    LaunchServicesLauncher() = default;

    std::vector<RunningGameInfo> runningApplications(const std::string& bundleId) override;
    RunningGameInfo open(const std::filesystem::path& applicationAt) override;
    void terminate(std::int32_t pid) override;
    void forceTerminate(std::int32_t pid) override;

    // The process as a running application, or none when it has ended or does
    // not run from a bundle.
    static std::optional<RunningGameInfo> info(std::int32_t pid);

    // A failed spawn (its errno): refused by the system (no permission to
    // execute, a noexec mount) is launchBlocked, anything else launchFailed.
    static GameError classify(int spawnErrno);

private:
    void signal(std::int32_t pid, hostkit::ProcessSignal signal);
    void remember(std::int32_t pid);

    std::mutex mutex_;
    // Start times (clock ticks after boot) of the processes this launcher
    // started or reported; a pid whose start time differs was reused.
    std::map<std::int32_t, std::uint64_t> startTicks_;
};

}  // namespace tolvane
