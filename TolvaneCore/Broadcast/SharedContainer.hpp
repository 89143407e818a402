#pragma once

// Here: an app group's container is a folder below the XDG data home,
// "tolvane-app-groups/<identifier>" (HostKit/Paths).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "HostKit/Paths/StandardPaths.hpp"

namespace tolvane {

// The app group a mobile recorder and its broadcast extension share.
struct AppGroup final {
    AppGroup() = delete;

    static constexpr std::string_view defaultIdentifier = "group.com.tolvane.varirode";
    static constexpr std::string_view infoPlistKey = "TVAppGroup";
    static constexpr std::string_view extensionSuffix = ".broadcast";

    // The group a bundle names under "TVAppGroup" (trimmed, and only when it starts with
    // "group."), else the default. `infoStrings` are the bundle's top-level Info.plist strings.
    static std::string configuredIdentifier(const std::map<std::string, std::string>& infoStrings);
};

// The shared root folder of an app group and the fixed locations below it. The accessors only
// compute paths; nothing here reads or writes the hand-off files.
struct SharedContainer final {
    std::filesystem::path root;

    friend bool operator==(const SharedContainer&, const SharedContainer&) = default;

    // The container of group `identifier`: "<data home>/tolvane-app-groups/<identifier>/Library/
    // Application Support/Tolvane", created 0700 when missing. None when the identifier is not
    // one plain path component or the folder cannot be made.
    static std::optional<SharedContainer> appGroup(
        std::string_view identifier, const XDGEnvironment& env = XDGEnvironment::current());

    std::filesystem::path sessionsRoot() const { return root / "sessions" / ""; }
    std::filesystem::path broadcastDir() const { return root / "broadcast" / ""; }
    std::filesystem::path requestPath() const { return root / "broadcast" / "request.json"; }
    std::filesystem::path controlPath() const { return root / "broadcast" / "control.json"; }
    std::filesystem::path liveStatePath() const { return root / "broadcast" / "live.json"; }
    std::filesystem::path lockPath() const { return root / "broadcast" / "extension.lock"; }
};

}  // namespace tolvane
