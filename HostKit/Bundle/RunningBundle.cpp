/*
 * Finds the bundle this process runs from and reads texts out of its Info.plist. Nothing is
 * cached: a lookup resolves the executable's link, checks the folders above it by name and parses
 * the property list anew, and a failure at one of these steps ends as an empty value.
 */
#include "HostKit/Bundle/RunningBundle.hpp"

#include <system_error>

#include "HostKit/Bundle/InfoPlistStrings.hpp"

namespace tolvane::hostkit {

std::optional<std::filesystem::path> RunningBundle::executable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable;
}

std::optional<std::filesystem::path> RunningBundle::path() {
    const auto executable = RunningBundle::executable();
    if (!executable) return std::nullopt;
    // For /opt/A.app/Contents/MacOS/a the three parents are MacOS, Contents and A.app.
    const auto macOS = executable->parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app") {
        return std::nullopt;
    }
    return bundle;
}

std::string RunningBundle::identifier() { return string("CFBundleIdentifier"); }

std::string RunningBundle::string(const std::string& key) {
    const auto bundle = path();
    if (!bundle) return {};
    const auto strings = readInfoPlistStrings(bundle->string());
    if (!strings) return {};
    const auto found = strings->find(key);
    return found != strings->end() ? found->second : std::string();
}

}  // namespace tolvane::hostkit
