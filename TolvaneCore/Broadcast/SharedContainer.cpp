/*
 * Chooses an app group's name from bundle strings and turns a group name into a root folder on
 * disk. `configuredIdentifier` always yields a name, falling back to the default, while `appGroup`
 * reports a refused name or a caught failure as none. A configured name still needs the checks in
 * `appGroup`: "group.a/b" passes the prefix test but is refused there for its slash.
 */
#include "TolvaneCore/Broadcast/SharedContainer.hpp"

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

std::string AppGroup::configuredIdentifier(const std::map<std::string, std::string>& infoStrings) {
    const auto found = infoStrings.find(std::string(infoPlistKey));
    if (found == infoStrings.end()) return std::string(defaultIdentifier);
    // " group.a " gives "group.a"; the prefix test is case-sensitive, so "Group.a" gives the
    // default.
    std::string trimmed = Unicode::trimmingWhiteSpace(found->second);
    if (!trimmed.empty() && trimmed.starts_with("group.")) return trimmed;
    return std::string(defaultIdentifier);
}

std::optional<SharedContainer> SharedContainer::appGroup(std::string_view identifier,
                                                         const XDGEnvironment& env) {
    // The identifier becomes a folder name: it must not be able to climb out of the groups'
    // folder or name a nested one.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos ||
        identifier.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        const std::filesystem::path root = StandardPaths::applicationSupport(env) /
                                           "tolvane-app-groups" / std::string(identifier) /
                                           "Library" / "Application Support" / "Tolvane";
        FileIO::ensureDirectory(root);
        return SharedContainer{root};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tolvane
