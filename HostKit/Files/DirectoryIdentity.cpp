/*
 * Answers questions about items on disk from one system call each, and creates folders with an
 * exact mode. The three lookups build the same device and inode pair from a path, an entry below
 * an open folder or a descriptor, so their results can be compared. Failures come back as an empty
 * result, false or an errno value.
 */
#include "HostKit/Files/DirectoryIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

std::optional<DirectoryIdentity> DirectoryIdentity::at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // An inode number is unique only within its device, so both are kept.
    return DirectoryIdentity{static_cast<std::int32_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<DirectoryIdentity> DirectoryIdentity::at(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return DirectoryIdentity{static_cast<std::int32_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<DirectoryIdentity> DirectoryIdentity::of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirectoryIdentity{static_cast<std::int32_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)};
}

bool PrivatePlaces::isPrivateDirectory(const std::filesystem::path& path) {
    struct stat st {};
    // The mask 07777 includes the setuid, setgid and sticky bits, so mode 02700 is refused too.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

bool PrivatePlaces::isEmptyRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool PrivatePlaces::isWritable(const std::filesystem::path& path) {
    // Creating entries in a folder takes both write and search permission.
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::optional<bool> PrivatePlaces::isOnReadOnlyVolume(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return (st.f_flag & ST_RDONLY) != 0;
}

int PrivatePlaces::makeDirectory(const std::filesystem::path& path, unsigned mode) noexcept {
    // An item already at the path makes mkdir fail with EEXIST, so the chmod below is not reached
    // for it.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return errno;
    // mkdir applies the umask; the mode must be exact.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return errno;
    return 0;
}

}  // namespace tolvane
