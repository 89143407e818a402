#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// One running process of an application bundle.
struct RunningGameInfo {
    std::int32_t pid = 0;
    std::optional<std::string> bundleId;
    std::optional<std::filesystem::path> bundleURL;
    std::optional<std::filesystem::path> executableURL;
    std::optional<std::chrono::system_clock::time_point> launchDate;

    friend bool operator==(const RunningGameInfo&, const RunningGameInfo&) = default;
};

// The seam through which the game installer starts, finds and stops a game
// copy. All policy (which copy may run, identity checks, when a polite quit
// gives way to a forced one) stays with the caller.
class GameLaunching {
public:
    virtual ~GameLaunching() = default;

    // The live processes whose bundle carries this identifier.
    virtual std::vector<RunningGameInfo> runningApplications(const std::string& bundleId) = 0;
    // Starts a new process of the bundle (always a new instance); blocks
    // until it has started. Throws GameError.
    virtual RunningGameInfo open(const std::filesystem::path& applicationAt) = 0;
    // Asks the process to quit; an unknown process is ignored.
    virtual void terminate(std::int32_t pid) = 0;
    // Forces the process to quit; an unknown process is ignored.
    virtual void forceTerminate(std::int32_t pid) = 0;
};

}  // namespace tolvane
