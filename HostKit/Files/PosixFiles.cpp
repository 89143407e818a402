#include "HostKit/Files/PosixFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tolvane {

void PosixFiles::throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

namespace {

FileDescriptor openChecked(int dirFd, const char* name, int flags, mode_t mode, const char* what) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) PosixFiles::throwErrno(what);
    return FileDescriptor(fd);
}

}  // namespace

FileDescriptor PosixFiles::openDirectory(const std::filesystem::path& path) {
    return openChecked(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0, "open folder");
}

FileDescriptor PosixFiles::openDirectoryAt(int dirFd, const std::string& name) {
    return openChecked(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, "open folder");
}

FileDescriptor PosixFiles::openFileAt(int dirFd, const std::string& name) {
    auto fd = openChecked(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW, 0, "open file");
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throwErrno("fstat");
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        throwErrno("open file");
    }
    return fd;
}

FileDescriptor PosixFiles::createFileAt(int dirFd, const std::string& name, mode_t mode) {
    return openChecked(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode,
                       "create file");
}

void PosixFiles::makeDirectoryAt(int dirFd, const std::string& name, mode_t mode) {
    if (::mkdirat(dirFd, name.c_str(), mode) != 0) throwErrno("mkdirat");
    // The umask may have taken bits away; set exactly what was asked. Opened without following
    // links, so a swapped-in link cannot redirect the chmod.
    try {
        auto fd = openDirectoryAt(dirFd, name);
        if (::fchmod(fd.get(), mode) != 0) throwErrno("fchmod");
    } catch (...) {
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        throw;
    }
}

void PosixFiles::makeDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path current;
    for (const auto& part : path.lexically_normal()) {
        if (part.empty()) continue;
        current /= part;
        if (part == "/" || part == "." || part == "..") continue;
        if (::mkdir(current.c_str(), mode) == 0) {
            // Exact bits whatever the umask; the folder was just made by us.
            if (::chmod(current.c_str(), mode) != 0) throwErrno("chmod");
            continue;
        }
        const int error = errno;
        struct stat st{};
        if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        errno = error == EEXIST ? ENOTDIR : error;
        throwErrno("mkdir");
    }
}

void PosixFiles::writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        done += static_cast<std::size_t>(n);
    }
}

void PosixFiles::writeAll(int fd, std::string_view bytes) {
    writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string PosixFiles::readAll(int fd) {
    std::string out;
    char buffer[64 * 1024];
    while (true) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void PosixFiles::syncFile(int fd) {
    if (::fsync(fd) != 0) throwErrno("fsync");
}

void PosixFiles::setMode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) throwErrno("fchmod");
}

void PosixFiles::renameAt(int fromDirFd, const std::string& fromName, int toDirFd,
                          const std::string& toName) {
    if (::renameat(fromDirFd, fromName.c_str(), toDirFd, toName.c_str()) != 0) throwErrno("renameat");
}

bool PosixFiles::exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                            const std::string& toName) {
    if (::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS) return false;
    throwErrno("renameat2");
}

void PosixFiles::removeTreeAt(int dirFd, const std::string& name) {
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throwErrno("fstatat");
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("unlinkat");
        return;
    }
    {
        auto child = openDirectoryAt(dirFd, name);
        // fdopendir takes the descriptor; keep our own for the *at calls below.
        const int listFd = ::dup(child.get());
        if (listFd < 0) throwErrno("dup");
        DIR* dir = ::fdopendir(listFd);
        if (dir == nullptr) {
            ::close(listFd);
            throwErrno("fdopendir");
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..") names.push_back(entryName);
        }
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) {
            errno = readError;
            throwErrno("readdir");
        }
        for (const auto& entryName : names) removeTreeAt(child.get(), entryName);
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwErrno("rmdir");
}

void PosixFiles::removeTreeAtQuietly(int dirFd, const std::string& name) noexcept {
    try {
        removeTreeAt(dirFd, name);
    } catch (...) {
    }
}

}  // namespace tolvane
