#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "HostKit/Files/FileDescriptor.hpp"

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
    // Opens an existing regular file below `dirFd` read-only.
    static FileDescriptor openFileAt(int dirFd, const std::string& name);
    // Creates a new file below `dirFd` for writing; fails with EEXIST when the name is taken.
    static FileDescriptor createFileAt(int dirFd, const std::string& name, mode_t mode);
    // Creates one folder (no parents) with exactly `mode`, whatever the umask.
    static void makeDirectoryAt(int dirFd, const std::string& name, mode_t mode);

    // Creates `path` and any missing folders above it, each new one with exactly `mode`; a
    // folder (or a link to one) already there is fine. ENOTDIR when a component is a file.
    static void makeDirectories(const std::filesystem::path& path, mode_t mode);

    // Writes every byte, retrying short writes and EINTR.
    static void writeAll(int fd, std::span<const std::uint8_t> bytes);
    static void writeAll(int fd, std::string_view bytes);
    static std::string readAll(int fd);
    static void syncFile(int fd);
    static void setMode(int fd, mode_t mode);

    static void renameAt(int fromDirFd, const std::string& fromName, int toDirFd,
                         const std::string& toName);
    // Swaps two existing entries in one step. False when this file system or kernel cannot
    // swap (EINVAL, ENOSYS); the caller then takes its fallback. Other failures throw.
    static bool exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                           const std::string& toName);
    // Removes a file, or a folder with everything below it, without following links; an
    // absent name is not an error.
    static void removeTreeAt(int dirFd, const std::string& name);
    // The same, swallowing every error: for clean-up paths that must not throw.
    static void removeTreeAtQuietly(int dirFd, const std::string& name) noexcept;
};

}  // namespace tolvane
