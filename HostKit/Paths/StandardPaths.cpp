/*
 * Works out per-user folders from a snapshot of the environment, which the path functions take as
 * a parameter instead of reading variables themselves. An absolute XDG variable wins; otherwise
 * the data and config paths are built under the home folder. Only the temporary root touches the
 * file system: it takes the runtime folder if that is private to the user, or else creates and
 * checks a folder in the shared temporary one. Failures are thrown as std::system_error.
 */
#include "HostKit/Paths/StandardPaths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tolvane {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Only absolute values count; a relative one is treated as unset.
std::optional<std::filesystem::path> absolute(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A relative home counts as missing and throws ENOENT, so no path is ever resolved against the
// working directory.
std::filesystem::path homeOf(const XDGEnvironment& env) {
    if (auto home = absolute(env.home)) return *home;
    fail(ENOENT, "no home folder");
}

// A folder of this user with no group or other access, reached without a link at its end.
bool isPrivateFolderOf(const std::filesystem::path& path, uid_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // The mask 077 keeps the group and other bits: 0700 leaves 0 and passes, while 0750 leaves 050
    // and is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

XDGEnvironment XDGEnvironment::current() {
    XDGEnvironment env;
    env.uid = ::geteuid();
    env.home = variable("HOME");
    // The password database is asked only when HOME is unset or empty. A relative HOME is kept
    // here and rejected later by homeOf.
    if (!env.home) {
        std::vector<char> buffer(16 * 1024);
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r also returns 0 when the user has no entry, and then leaves found null. The
        // strings of the entry live in buffer, so the folder is copied out before that goes away.
        if (::getpwuid_r(env.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            env.home = std::string(found->pw_dir);
        }
    }
    env.dataHome = variable("XDG_DATA_HOME");
    env.configHome = variable("XDG_CONFIG_HOME");
    env.runtimeDir = variable("XDG_RUNTIME_DIR");
    return env;
}

std::filesystem::path StandardPaths::applicationSupport(const XDGEnvironment& env) {
    if (auto data = absolute(env.dataHome)) return *data;
    return homeOf(env) / ".local" / "share";
}

std::filesystem::path StandardPaths::configHome(const XDGEnvironment& env) {
    if (auto config = absolute(env.configHome)) return *config;
    return homeOf(env) / ".config";
}

std::filesystem::path StandardPaths::userDefaultsFolder(std::string_view bundleIdentifier,
                                                        const XDGEnvironment& env) {
    // With a slash or "..", the joined path could leave the config folder; an empty identifier or
    // "." would name the config folder itself.
    if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
        bundleIdentifier.find('/') != std::string_view::npos ||
        bundleIdentifier.find('\0') != std::string_view::npos) {
        fail(EINVAL, "bundle identifier is not one path component");
    }
    return configHome(env) / std::string(bundleIdentifier);
}

std::filesystem::path StandardPaths::temporaryRoot(const XDGEnvironment& env,
                                                   const std::filesystem::path& sharedTmp) {
    // A runtime folder that fails the check is passed over without an error, and the shared folder
    // is used instead.
    if (auto runtime = absolute(env.runtimeDir); runtime && isPrivateFolderOf(*runtime, env.uid)) {
        return *runtime;
    }
    const auto folder = sharedTmp / ("tolvane-" + std::to_string(env.uid));
    // EEXIST is the normal case after the first call. It says nothing about who made the entry, so
    // the checks below run either way.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved first, because building the message string may change errno.
        const int error = errno;
        fail(error, "mkdir " + folder.string());
    }

    // The shared folder is writable by everyone: whatever is at the name may have been put
    // there by someone else. Check it through a descriptor that refuses a link.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        fail(error == ELOOP ? EACCES : error, "open " + folder.string());
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    const int statError = errno;
    if (!statted) {
        ::close(fd);
        fail(statError, "fstat " + folder.string());
    }
    // Checked before the mode, so that a folder of another user is refused and not altered.
    if (st.st_uid != env.uid) {
        ::close(fd);
        fail(EACCES, folder.string() + " belongs to another user");
    }
    // Brings an existing folder with other bits, say 0755, back to 0700. Working on the descriptor
    // means the folder changed is the one whose owner was just checked, even if the name has been
    // replaced since.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, "fchmod " + folder.string());
    }
    ::close(fd);
    return folder;
}

}  // namespace tolvane
