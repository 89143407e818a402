#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// What the folder rules read from the process: the XDG variables, the home folder and the
// effective user. `current()` reads the real process; tests build their own.
struct XDGEnvironment {
    std::optional<std::string> home;        // $HOME, else the password database's entry
    std::optional<std::string> dataHome;    // $XDG_DATA_HOME
    std::optional<std::string> configHome;  // $XDG_CONFIG_HOME
    std::optional<std::string> runtimeDir;  // $XDG_RUNTIME_DIR
    uid_t uid = 0;                          // effective user id

    static XDGEnvironment current();
};

// The per-user folders of the XDG base-directory rules. Relative values of the variables are
// ignored, as those rules require. Failures throw std::system_error (generic category).
struct StandardPaths final {
    StandardPaths() = delete;

    // $XDG_DATA_HOME, else ~/.local/share: where applications keep their data.
    static std::filesystem::path applicationSupport(
        const XDGEnvironment& env = XDGEnvironment::current());
    // $XDG_CONFIG_HOME, else ~/.config.
    static std::filesystem::path configHome(const XDGEnvironment& env = XDGEnvironment::current());
    // <config home>/<bundle identifier>/, the folder of the user-defaults file. The identifier
    // must be one plain path component.
    static std::filesystem::path userDefaultsFolder(
        std::string_view bundleIdentifier, const XDGEnvironment& env = XDGEnvironment::current());

    // The root for per-process temporary folders: $XDG_RUNTIME_DIR when it is a folder of this
    // user that no one else may enter; otherwise "<sharedTmp>/tolvane-<uid>", created 0700 when
    // missing and accepted only when it is a real folder (not a link) owned by this user, with
    // group and other access taken away if it had any. Another user's folder at that name is
    // refused with EACCES rather than used.
    static std::filesystem::path temporaryRoot(
        const XDGEnvironment& env = XDGEnvironment::current(),
        const std::filesystem::path& sharedTmp = "/tmp");
};

}  // namespace tolvane
