/*
 * Converts between an application bundle and the path of its main executable. One direction takes
 * the name from the bundle's property list, the other checks the directory names above an
 * executable. The paths are built and compared as text, without checking that the executable
 * exists.
 */
#include "HostKit/Bundle/BundleExecutable.hpp"

#include <string>

#include "HostKit/Bundle/InfoPlistStrings.hpp"

namespace tolvane::hostkit {

// A slash would lead into another directory, and a NUL would end the path early in system calls.
bool BundleExecutable::isPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> BundleExecutable::of(const std::filesystem::path& bundle) {
    const auto strings = readInfoPlistStrings(bundle.string());
    if (!strings) return std::nullopt;
    return of(bundle, *strings);
}

std::optional<std::filesystem::path> BundleExecutable::of(
    const std::filesystem::path& bundle, const std::map<std::string, std::string>& infoPlist) {
    const auto name = infoPlist.find("CFBundleExecutable");
    if (name == infoPlist.end() || !isPlainComponent(name->second)) return std::nullopt;
    return bundle / "Contents" / "MacOS" / name->second;
}

// /Apps/Foo.app/Contents/MacOS/Foo gives /Apps/Foo.app. A trailing slash leaves an empty file name
// and so no result.
std::optional<std::filesystem::path> BundleExecutable::bundleOf(
    const std::filesystem::path& executable) {
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (!isPlainComponent(executable.filename().string()) || macOS.filename() != "MacOS" ||
        contents.filename() != "Contents" || bundle.extension() != ".app" ||
        bundle.filename() == ".app") {
        return std::nullopt;
    }
    return bundle;
}

}  // namespace tolvane::hostkit
