#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TolvaneMacCore/PermissionStatusReport.hpp"

namespace tolvane {

// What "--permissions-status" reports about this process.
struct PermissionService final {
    PermissionService() = delete;

    // Read at the time of the call; never fails.
    static PermissionStatusReport statusReport(std::optional<std::string_view> bundleId);

    // The bundle signature's kind: "unsigned", "adhoc", "developer" or
    // "stable-local"; "unknown" when the running executable lies in no bundle
    // or its signature cannot be read.
    static std::string signingKind(const std::optional<std::filesystem::path>& bundle);

    // The ".app" folder holding the running executable
    // (<bundle>/Contents/MacOS/<executable>); nothing when it lies in none.
    static std::optional<std::filesystem::path> runningBundle();
};

}  // namespace tolvane
