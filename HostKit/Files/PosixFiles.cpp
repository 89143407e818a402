/*
 * Wraps Linux file calls so that failures surface as std::system_error built from errno, while a
 * few expected outcomes, such as an absent name or a lock already held, come back as false or
 * nullopt. The opening methods share openChecked, which returns an owning FileDescriptor, and the
 * status methods share statusFrom. Larger operations are built from the smaller ones:
 * removeTreeAt, for instance, opens each folder with openDirectoryAt, reads it with list and calls
 * itself on the entries. The only state the methods share is errno, which must be read before
 * another call can change it.
 */
#include "HostKit/Files/PosixFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

namespace tolvane {

// Call this straight after the failing call. The code is copied into the exception, so clean-up
// during unwinding may change errno freely.
void PosixFiles::throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

namespace {

// The single place where openat is called. It adds O_CLOEXEC to every open and repeats an open
// that a signal interrupted. The kernel reads mode only when flags hold O_CREAT, so other callers
// pass 0.
FileDescriptor openChecked(int dirFd, const char* name, int flags, mode_t mode, const char* what) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) PosixFiles::throwErrno(what);
    return FileDescriptor(fd);
}

int accessFlags(PosixFiles::Access access) {
    switch (access) {
        case PosixFiles::Access::read:
            return O_RDONLY;
        case PosixFiles::Access::write:
            return O_WRONLY;
        case PosixFiles::Access::readWrite:
            return O_RDWR;
    }
    return O_RDONLY;
}

// Types not tested here, such as FIFOs, sockets and devices, keep the default Kind::other.
FileStatus statusFrom(const struct stat& st) {
    FileStatus status;
    if (S_ISREG(st.st_mode)) {
        status.kind = FileStatus::Kind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        status.kind = FileStatus::Kind::directory;
    } else if (S_ISLNK(st.st_mode)) {
        status.kind = FileStatus::Kind::symbolicLink;
    }
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    // st_mode also holds the file type; the mask drops it, so 0100644 becomes 0644.
    status.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    status.linkCount = static_cast<std::uint64_t>(st.st_nlink);
    status.sizeBytes = static_cast<std::int64_t>(st.st_size);
    // The cast comes first so that the multiplication is done in 64 bits. A time of 2 s and 5 ns
    // becomes 2,000,000,005.
    status.modifiedUnixNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return status;
}

}  // namespace

// O_NONBLOCK stays set on the returned descriptor. Opening a FIFO for writing only, with no reader
// present, fails with ENXIO instead of waiting.
FileDescriptor PosixFiles::openExistingAt(int dirFd, const std::string& name, Access access) {
    return openChecked(dirFd, name.c_str(), accessFlags(access) | O_NOFOLLOW | O_NONBLOCK, 0,
                       "open file");
}

// There is no O_TRUNC, so an existing file keeps its content and writing starts at its first byte.
// The mode matters only for a file created here, and the umask applies to it.
FileDescriptor PosixFiles::openOrCreateFileAt(int dirFd, const std::string& name, mode_t mode) {
    return openChecked(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode,
                       "open file");
}

FileDescriptor PosixFiles::openFile(const std::filesystem::path& path) {
    return openChecked(AT_FDCWD, path.c_str(), O_RDONLY, 0, "open file");
}

// The copy shares the file offset, the status flags and any flock lock with the original, so a
// read or seek through one moves the other.
FileDescriptor PosixFiles::duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throwErrno("dup");
    return FileDescriptor(copy);
}

// release() empties the owner before ::close runs, so a throw leaves nothing for the destructor to
// close again. An owner that is already empty is left alone.
void PosixFiles::close(FileDescriptor& fd) {
    // Linux releases the descriptor even when close reports an error: never retry it.
    if (fd.valid() && ::close(fd.release()) != 0) throwErrno("close");
}

FileDescriptor PosixFiles::openOrMakeDirectoryAt(int dirFd, const std::string& name, mode_t mode) {
    // EEXIST says only that the name is taken; the open below decides whether it is a folder. A
    // folder already there keeps its own mode.
    if (::mkdirat(dirFd, name.c_str(), mode) != 0 && errno != EEXIST) throwErrno("mkdirat");
    // A link in place of the folder fails with ELOOP, a file with ENOTDIR.
    return openDirectoryAt(dirFd, name);
}

std::vector<std::string> PosixFiles::list(int dirFd) {
    // A fresh open of "." rather than a dup: a dup would share (and move) the caller's
    // directory position.
    auto copy = openChecked(dirFd, ".", O_RDONLY | O_DIRECTORY, 0, "open folder");
    // Ownership passes to the stream only on success. Until release() below, copy still closes the
    // descriptor if this fails.
    DIR* stream = ::fdopendir(copy.get());
    if (stream == nullptr) throwErrno("fdopendir");
    copy.release();  // the stream owns it now
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            // closedir may change errno, so the readdir result is kept first.
            const int saved = errno;
            ::closedir(stream);
            if (saved != 0) throw std::system_error(saved, std::generic_category(), "readdir");
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

FileDescriptor PosixFiles::openDirectory(const std::filesystem::path& path) {
    return openChecked(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0, "open folder");
}

FileDescriptor PosixFiles::openDirectoryAt(int dirFd, const std::string& name) {
    return openChecked(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, "open folder");
}

FileDescriptor PosixFiles::openFileAt(int dirFd, const std::string& name) {
    // O_NONBLOCK: a FIFO without a writer would hold a blocking open for good, and a device's
    // open may wait on its hardware; O_NOCTTY: a terminal never becomes this process's own.
    auto fd = openChecked(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0,
                          "open file");
    // The check is made on the open descriptor, not on the name, so it concerns the very object
    // that will be read even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwErrno("fstat");
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded and left no error to report, so one is set for throwErrno to pick up.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        throwErrno("open file");
    }
    // The file itself is then read as any other: some file systems (FUSE) hand O_NONBLOCK on
    // to their server.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // F_SETFL replaces the whole set of changeable flags, so the current ones are read and only
    // O_NONBLOCK is cleared.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throwErrno("fcntl");
    return fd;
}

// O_EXCL makes the test for a free name and the creation one step. A symbolic link at the name
// counts as taken, even one that leads nowhere.
FileDescriptor PosixFiles::createFileAt(int dirFd, const std::string& name, mode_t mode,
                                        Access access) {
    return openChecked(dirFd, name.c_str(), accessFlags(access) | O_CREAT | O_EXCL | O_NOFOLLOW,
                       mode, "create file");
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
        // Rethrows the first failure; its code is already stored, so the unlinkat above cannot
        // alter it.
        throw;
    }
}

// Walks down from the top and makes one level at a time: for "/a/b" it skips "/", then tries "/a"
// and "/a/b". Folders made before a failure stay in place.
void PosixFiles::makeDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path current;
    for (const auto& part : path.lexically_normal()) {
        // A trailing slash yields an empty last part, which names no further folder.
        if (part.empty()) continue;
        current /= part;
        if (part == "/" || part == "." || part == "..") continue;
        if (::mkdir(current.c_str(), mode) == 0) {
            // Exact bits whatever the umask; the folder was just made by us.
            if (::chmod(current.c_str(), mode) != 0) throwErrno("chmod");
            continue;
        }
        const int error = errno;
        struct stat st {};
        // stat follows links, so a link to a folder passes. A link that leads nowhere makes stat
        // fail and is reported as ENOTDIR, as is a plain file.
        if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        errno = error == EEXIST ? ENOTDIR : error;
        throwErrno("mkdir");
    }
}

// After a short write the loop goes on from the first unwritten byte: if 4 of 10 bytes go out, the
// next call offers 6 from position 4. A throw may leave part of the data written.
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

// A size can never exceed max_size(), so here the limit does not end the loop; the end of the file
// does.
std::string PosixFiles::readAll(int fd) { return readAll(fd, std::string().max_size()); }

std::string PosixFiles::readAll(int fd, std::size_t maxBytes) {
    std::string out;
    char buffer[64 * 1024];
    // Using <= lets a caller see that the limit was passed. With maxBytes 10, a 10-byte file is
    // read once more to find its end and gives 10 bytes, while a longer one gives more than 10.
    // The result is not cut to the limit.
    while (out.size() <= maxBytes) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::size_t PosixFiles::readFully(int fd, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got = ::read(fd, into.data() + done, into.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::size_t PosixFiles::readFullyAt(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // offset is compared first so that most - offset cannot wrap below zero. With offset at most -
    // 3, a span of 3 bytes passes and one of 4 gives EINVAL before anything is read.
    if (offset > most || into.size() > most - offset) {
        throw std::system_error(EINVAL, std::generic_category(), "pread");
    }
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got =
            ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("pread");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// On Linux this covers the file itself, not its name in the folder; a new or renamed entry needs a
// sync of the folder's descriptor too.
void PosixFiles::syncFile(int fd) {
    if (::fsync(fd) != 0) throwErrno("fsync");
}

// fchmod ignores the umask, so the bits are set as given.
void PosixFiles::setMode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) throwErrno("fchmod");
}

void PosixFiles::setMode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throwErrno("chmod");
}

FileStatus PosixFiles::status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("fstat");
    return statusFrom(st);
}

std::optional<FileStatus> PosixFiles::statusAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno("fstatat");
    }
    return statusFrom(st);
}

std::optional<FileStatus> PosixFiles::status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // As stat follows links, a link whose target is missing also ends here as nullopt.
        if (errno == ENOENT) return std::nullopt;
        throwErrno("stat");
    }
    return statusFrom(st);
}

std::optional<std::string> PosixFiles::realPath(const std::filesystem::path& path) {
    // Given a null buffer, realpath allocates the result itself, so it must be handed to free once
    // copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    ::free(resolved);
    return result;
}

std::optional<std::uint64_t> PosixFiles::availableBytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
    const auto blockBytes = static_cast<std::uint64_t>(info.f_frsize);
    // Dividing first detects a product too large for 64 bits, which is then reported as the
    // largest value instead of wrapping. Normally 1000 blocks of 4096 bytes give 4,096,000.
    if (blockBytes != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / blockBytes) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * blockBytes;
}

// The lock belongs to the open file, so descriptors made by duplicate share it, while a separate
// open of the same file is refused.
bool PosixFiles::tryLockExclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throwErrno("flock");
}

void PosixFiles::renameNoReplaceAt(int fromDirFd, const std::string& fromName, int toDirFd,
                                   const std::string& toName) {
    // The kernel checks the target and renames in one step, so no other process can take the name
    // in between. Unlike in exchangeAt, a file system that lacks the flag makes this throw.
    if (::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), RENAME_NOREPLACE) != 0) {
        throwErrno("renameat2");
    }
}

bool PosixFiles::removeFileAt(int dirFd, const std::string& name) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    throwErrno("unlinkat");
}

bool PosixFiles::removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throwErrno("unlink");
}

// A folder that still has entries throws instead of returning false.
bool PosixFiles::removeDirectoryAt(int dirFd, const std::string& name) {
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return true;
    if (errno == ENOENT) return false;
    throwErrno("rmdir");
}

// An existing file at toName is replaced in one step; use renameNoReplaceAt where that must not
// happen.
void PosixFiles::renameAt(int fromDirFd, const std::string& fromName, int toDirFd,
                          const std::string& toName) {
    if (::renameat(fromDirFd, fromName.c_str(), toDirFd, toName.c_str()) != 0)
        throwErrno("renameat");
}

bool PosixFiles::exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                            const std::string& toName) {
    if (::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS) return false;
    throwErrno("renameat2");
}

// Works depth first, since a folder can be removed only once it is empty. ENOENT is accepted at
// the status read and at each removal, so an entry that vanishes just then does no harm. Other
// errors stop the walk, and what was removed by then stays removed.
void PosixFiles::removeTreeAt(int dirFd, const std::string& name) {
    struct stat st {};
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
        // The names are collected in full before the first removal, so deleting entries cannot
        // disturb the listing.
        const std::vector<std::string> names = list(child.get());
        for (const auto& entryName : names) removeTreeAt(child.get(), entryName);
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwErrno("rmdir");
}

void PosixFiles::removeTreeAtQuietly(int dirFd, const std::string& name) noexcept {
    try {
        removeTreeAt(dirFd, name);
    } catch (...) {
        // Quiet by contract: the caller is already on its way out of a failure.
    }
}

}  // namespace tolvane
