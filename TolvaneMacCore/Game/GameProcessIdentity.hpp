#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tolvane {

// One running instance of the game: its bundle path and launch time, so that
// capture records exactly the chosen process and not a later relaunch.
struct GameProcessIdentity {
    using Date = std::chrono::system_clock::time_point;

    std::string bundlePath;
    std::optional<Date> launchDate;  // absent when the system does not report it

    // A relaunched copy of the same bundle has a later launch date; launch
    // dates within 1 ms (strictly) count as the same launch.
    bool matches(const std::optional<std::string>& processBundlePath,
                 const std::optional<Date>& processLaunchDate) const {
        if (!processBundlePath || *processBundlePath != bundlePath) return false;
        if (!launchDate) return true;
        if (!processLaunchDate) return false;
        const auto difference = *launchDate > *processLaunchDate ? *launchDate - *processLaunchDate
                                                                 : *processLaunchDate - *launchDate;
        return difference < std::chrono::milliseconds(1);
    }

    friend bool operator==(const GameProcessIdentity&, const GameProcessIdentity&) = default;
};

}  // namespace tolvane
