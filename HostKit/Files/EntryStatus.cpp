/*
 * Reads the kind, device, inode and owner of a file system entry by path, by name below a folder
 * descriptor, or from an open descriptor, and passes each stat result through fromStat. Beside
 * these sit calls to open, make, list and remove folders and to unlink entries. No state is kept
 * between calls. Some failures throw with errno, while others come back as nullopt or false, so
 * check each method before relying on either.
 */
#include "HostKit/Files/EntryStatus.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolvane {

namespace {

EntryStatus fromStat(const struct stat& st) {
    EntryStatus status;
    if (S_ISREG(st.st_mode)) {
        status.kind = EntryStatus::Kind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        status.kind = EntryStatus::Kind::directory;
    } else if (S_ISLNK(st.st_mode)) {
        status.kind = EntryStatus::Kind::symbolicLink;
    } else {
        status.kind = EntryStatus::Kind::other;
    }
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    status.owner = st.st_uid;
    return status;
}

// Reads errno at once, so no other call may run between the failed one and this.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<EntryStatus> EntryStatusReader::ofPath(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as absence. A file used as a parent folder gives ENOTDIR and throws.
        if (errno == ENOENT) return std::nullopt;
        throwErrno("lstat");
    }
    return fromStat(st);
}

std::optional<EntryStatus> EntryStatusReader::at(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return fromStat(st);
}

// Describes the object already open, whatever its name leads to now; comparing it with at()
// through sameObject shows whether the name still leads there.
std::optional<EntryStatus> EntryStatusReader::ofDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return fromStat(st);
}

FileDescriptor EntryStatusReader::openDirectoryNoFollow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno("open folder");
    return FileDescriptor(fd);
}

void EntryStatusReader::makeDirectory(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) throwErrno("mkdir");
}

bool EntryStatusReader::unlinkAt(int dirFd, const std::string& name) {
    // With flags 0, unlinkat refuses a folder.
    return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool EntryStatusReader::removeDirectory(const std::filesystem::path& path) {
    return ::rmdir(path.c_str()) == 0;
}

std::vector<std::string> EntryStatusReader::names(int dirFd) {
    // closedir also closes the descriptor its stream was built on, so the stream gets this
    // duplicate and dirFd stays open.
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) throwErrno("dup");
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        // close may overwrite errno, which throwErrno still needs.
        const int saved = errno;
        ::close(listFd);
        errno = saved;
        throwErrno("fdopendir");
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        found.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return found;
}

std::optional<std::vector<std::string>> EntryStatusReader::namesAtPath(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FileDescriptor owned(fd);
    // A failed listing becomes nullopt, and owned closes the folder on either way out.
    try {
        return names(owned.get());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

uid_t EntryStatusReader::realUser() { return ::getuid(); }

}  // namespace tolvane
