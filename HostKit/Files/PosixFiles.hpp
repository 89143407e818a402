#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Files/FileDescriptor.hpp"
#include "HostKit/Files/FileStatus.hpp"

namespace tolvane {

// Descriptor-relative file operations. Names are single path components below an open folder
// and are never followed when they are symbolic links (O_NOFOLLOW / AT_SYMLINK_NOFOLLOW); every
// descriptor is close-on-exec. Failures throw std::system_error(errno, std::generic_category()).
struct PosixFiles final {
    PosixFiles() = delete;

    // Throws std::system_error for the current errno, with `what` as its message.
    [[noreturn]] static void throwErrno(const char* what);

    // Opens a folder by path (links in the path itself are followed: the caller named it).
    static FileDescriptor openDirectory(const std::filesystem::path& path);
    // Opens the folder `name` below `dirFd`; a link there fails with ELOOP or ENOTDIR.
    static FileDescriptor openDirectoryAt(int dirFd, const std::string& name);
    // Opens an existing regular file below `dirFd` read-only, never waiting: anything else there
    // (a FIFO or a device: EINVAL; a socket: ENXIO; a folder: EISDIR) is refused at once,
    // without a read of it or a wait for a writer.
    static FileDescriptor openFileAt(int dirFd, const std::string& name);
    enum class Access { read, write, readWrite };
    // Opens whatever is at `name` below `dirFd` (a file, a folder, a FIFO, a device) without
    // following a link and without waiting: a FIFO with no writer opens at once instead of
    // blocking. The caller checks `status` before it trusts the kind.
    static FileDescriptor openExistingAt(int dirFd, const std::string& name, Access access);
    // Creates a new file below `dirFd`; fails with EEXIST when the name is taken. The umask
    // applies to `mode`.
    static FileDescriptor createFileAt(int dirFd, const std::string& name, mode_t mode,
                                       Access access = Access::write);
    // Opens `name` for writing, creating it with `mode` when absent; never follows a link nor
    // waits on a FIFO.
    static FileDescriptor openOrCreateFileAt(int dirFd, const std::string& name, mode_t mode);
    // Opens a file by path read-only (links in the path are followed: the caller named it).
    static FileDescriptor openFile(const std::filesystem::path& path);
    // A second close-on-exec descriptor for the same open file.
    static FileDescriptor duplicate(int fd);
    // Closes now and reports what close says (a late write error on some file systems).
    static void close(FileDescriptor& fd);

    // Creates one folder (no parents) with exactly `mode`, whatever the umask.
    static void makeDirectoryAt(int dirFd, const std::string& name, mode_t mode);
    // Opens the folder `name` below `dirFd` without following a link, first creating it with
    // `mode` (under the umask) when it is absent.
    static FileDescriptor openOrMakeDirectoryAt(int dirFd, const std::string& name, mode_t mode);
    // The names in the folder behind `dirFd` without "." and "..", in the order the system
    // gives them. Lists through a fresh descriptor, so the caller's own is left as it was.
    static std::vector<std::string> list(int dirFd);

    // Creates `path` and any missing folders above it, each new one with exactly `mode`; a
    // folder (or a link to one) already there is fine. ENOTDIR when a component is a file.
    static void makeDirectories(const std::filesystem::path& path, mode_t mode);

    // Writes every byte, retrying short writes and EINTR.
    static void writeAll(int fd, std::span<const std::uint8_t> bytes);
    static void writeAll(int fd, std::string_view bytes);
    static std::string readAll(int fd);
    // Reads until the end or until more than maxBytes have come, whichever is first: a file
    // that grows while it is read cannot make the result larger than maxBytes + 64 KiB.
    static std::string readAll(int fd, std::size_t maxBytes);
    // Reads until `into` is full or the file ends, retrying short reads and EINTR; returns the
    // count read, less than the size only at the end of the file.
    static std::size_t readFully(int fd, std::span<std::uint8_t> into);
    // The same from `offset` with positional reads: the descriptor's own offset never moves,
    // so readers can share it.
    static std::size_t readFullyAt(int fd, std::uint64_t offset, std::span<std::uint8_t> into);
    static void syncFile(int fd);
    static void setMode(int fd, mode_t mode);
    // Sets the mode of `path` (a link there is followed).
    static void setMode(const std::filesystem::path& path, mode_t mode);

    static FileStatus status(int fd);
    // The entry `name` below `dirFd` itself (a link is described, not followed); nullopt when
    // there is no such name, other failures throw.
    static std::optional<FileStatus> statusAt(int dirFd, const std::string& name);
    // The entry at `path`, following links; nullopt when there is none.
    static std::optional<FileStatus> status(const std::filesystem::path& path);
    // The absolute path with every link and "." or ".." resolved; nullopt when it cannot be.
    static std::optional<std::string> realPath(const std::filesystem::path& path);
    // Bytes an unprivileged user may still write on the file system holding `path`.
    static std::optional<std::uint64_t> availableBytes(const std::filesystem::path& path);
    // Takes the exclusive advisory lock on `fd` without waiting; false when another open file
    // holds it.
    static bool tryLockExclusive(int fd);

    static void renameAt(int fromDirFd, const std::string& fromName, int toDirFd,
                         const std::string& toName);
    // Renames only when `toName` is free; EEXIST otherwise.
    static void renameNoReplaceAt(int fromDirFd, const std::string& fromName, int toDirFd,
                                  const std::string& toName);
    // Swaps two existing entries in one step. False when this file system or kernel cannot
    // swap (EINVAL, ENOSYS); the caller then takes its fallback. Other failures throw.
    static bool exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                           const std::string& toName);
    // Removes the file (or link) `name`; false when there is no such name.
    static bool removeFileAt(int dirFd, const std::string& name);
    static bool removeFile(const std::filesystem::path& path);
    // Removes the empty folder `name`; false when there is no such name.
    static bool removeDirectoryAt(int dirFd, const std::string& name);
    // Removes a file, or a folder with everything below it, without following links; an
    // absent name is not an error.
    static void removeTreeAt(int dirFd, const std::string& name);
    // The same, swallowing every error: for clean-up paths that must not throw.
    static void removeTreeAtQuietly(int dirFd, const std::string& name) noexcept;
};

}  // namespace tolvane
