#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Files/FileDescriptor.hpp"

namespace tolvane {

// What a status read without following links tells about one directory entry: enough to decide
// whether it is a real file or folder of this user and whether two reads saw the same object.
struct EntryStatus {
    enum class Kind { regular, directory, symbolicLink, other };

    Kind kind = Kind::other;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    uid_t owner = 0;

    bool sameObject(const EntryStatus& other) const {
        return device == other.device && inode == other.inode;
    }
    friend bool operator==(const EntryStatus&, const EntryStatus&) = default;
};

// Status reads, listing and removal for folders whose contents must not be trusted. Nothing here
// follows a final symbolic link.
struct EntryStatusReader final {
    EntryStatusReader() = delete;

    // lstat of a path. None when nothing is there (ENOENT); any other failure throws
    // std::system_error (generic category).
    static std::optional<EntryStatus> ofPath(const std::filesystem::path& path);
    // fstatat(dirFd, name, AT_SYMLINK_NOFOLLOW). None on any failure.
    static std::optional<EntryStatus> at(int dirFd, const std::string& name);
    // fstat of an open descriptor. None on failure.
    static std::optional<EntryStatus> ofDescriptor(int fd);

    // Opens a folder read-only, refusing a final link (O_DIRECTORY | O_NOFOLLOW). Throws
    // std::system_error.
    static FileDescriptor openDirectoryNoFollow(const std::filesystem::path& path);
    // mkdir with `mode` (the umask applies). Throws std::system_error, EEXIST included.
    static void makeDirectory(const std::filesystem::path& path, mode_t mode);
    // unlinkat of a non-folder entry; whether it went.
    static bool unlinkAt(int dirFd, const std::string& name);
    // rmdir; whether the folder went (a folder that still holds entries stays).
    static bool removeDirectory(const std::filesystem::path& path);

    // The names in the folder behind `dirFd` (without "." and ".."), read through a duplicate of
    // the descriptor so the caller's stays usable. Throws std::system_error.
    static std::vector<std::string> names(int dirFd);
    // The names in a folder given by path; none when it cannot be listed.
    static std::optional<std::vector<std::string>> namesAtPath(const std::filesystem::path& path);

    // The real user id of this process.
    static uid_t realUser();
};

}  // namespace tolvane
