#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::hostkit {

// The one mapping between an application bundle and its executable: the executable lives at
// <bundle>.app/Contents/MacOS/<CFBundleExecutable>, both ways.
struct BundleExecutable final {
    BundleExecutable() = delete;

    // The executable the bundle's Info.plist names; none when the Info.plist is unreadable or
    // names no executable, or the name is not one plain path component (empty, ".", "..", a
    // '/' or a NUL in it), so it can never point outside Contents/MacOS.
    static std::optional<std::filesystem::path> of(const std::filesystem::path& bundle);
    // The same from the top-level strings of its Info.plist, already read.
    static std::optional<std::filesystem::path> of(
        const std::filesystem::path& bundle, const std::map<std::string, std::string>& infoPlist);

    // The bundle folder of an executable at <bundle>.app/Contents/MacOS/<name>; none for any
    // other place.
    static std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable);

    static bool isPlainComponent(std::string_view name);
};

}  // namespace tolvane::hostkit
