#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::hostkit {

// The bundle this process runs from, found through its executable's link in /proc/self.
struct RunningBundle final {
    RunningBundle() = delete;

    // The executable file of this process; nothing when the system does not say.
    static std::optional<std::filesystem::path> executable();
    // The ".app" folder holding that executable (<bundle>/Contents/MacOS/<executable>); nothing
    // when it lies in none.
    static std::optional<std::filesystem::path> path();
    // The "CFBundleIdentifier" of that bundle's Info.plist; empty when there is no bundle, no
    // readable Info.plist or no identifier in it.
    static std::string identifier();
    // The text of `key` in that bundle's Info.plist; empty when there is no bundle, no readable
    // Info.plist or no such text in it. The application's version ("CFBundleShortVersionString")
    // and name ("CFBundleDisplayName") are read here, from the bundle that runs, never compiled in.
    static std::string string(const std::string& key);
};

}  // namespace tolvane::hostkit
