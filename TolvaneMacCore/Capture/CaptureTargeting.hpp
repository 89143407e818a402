#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Capture/ScreenRect.hpp"
#include "TolvaneMacCore/Game/GameProcessIdentity.hpp"

namespace tolvane {

// A window as the display choice by process sees it.
struct WindowInfo {
    std::int32_t processID = 0;
    ScreenRect frame;

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One active display: its 32-bit id and its bounds in global points.
struct DisplayInfo {
    std::uint32_t id = 0;
    ScreenRect frame;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// A running application as the targeting rules need it: any type with
// `processID` (signed 32-bit) and `bundleIdentifier` (string) members.
template <typename T>
concept RunningAppInfo = requires(const T& app) {
    { app.processID } -> std::convertible_to<std::int32_t>;
    { app.bundleIdentifier } -> std::convertible_to<std::string>;
};

// Finding the chosen game among the running applications and making sure the
// process is still the instance that was launched (a pid can be reused by an
// unrelated process after the game quits).
struct CaptureTargeting final {
    CaptureTargeting() = delete;

    // The first application with both this pid and exactly this bundle
    // identifier.
    template <RunningAppInfo App>
    static const App* app(std::int32_t pid, const std::string& bundleId,
                          const std::vector<App>& apps) {
        for (const App& candidate : apps) {
            if (candidate.processID == pid && candidate.bundleIdentifier == bundleId) {
                return &candidate;
            }
        }
        return nullptr;
    }

    // True without an identity; otherwise the process must run from the same
    // bundle path and, when the identity has a launch date, have started
    // within 1 ms of it.
    static bool isSameInstance(const std::optional<GameProcessIdentity>& identity,
                               const std::optional<std::string>& bundlePath,
                               const std::optional<GameProcessIdentity::Date>& launchDate) {
        if (!identity) return true;
        return identity->matches(bundlePath, launchDate);
    }

    // The display holding most of the process's windows larger than 1 x 1
    // point; ties go to the display listed first.
    static std::optional<DisplayInfo> display(std::int32_t pid,
                                              const std::vector<WindowInfo>& windows,
                                              const std::vector<DisplayInfo>& displays);
};

}  // namespace tolvane
