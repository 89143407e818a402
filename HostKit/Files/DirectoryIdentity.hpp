#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// Which folder lies at a path: tells the very folder apart from another one
// put at the same path later.
struct DirectoryIdentity {
    std::int32_t device = 0;
    std::uint64_t inode = 0;

    // The folder at `path`, never following a final link; nothing when the
    // item is missing, a link or not a folder.
    static std::optional<DirectoryIdentity> at(const std::filesystem::path& path);
    // The same for the entry `name` below the open folder `dirFd`.
    static std::optional<DirectoryIdentity> at(int dirFd, const std::string& name);
    // The folder an open descriptor refers to; nothing when it is no folder.
    static std::optional<DirectoryIdentity> of(int fd);

    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// Places on disk the self-update may only use when they are what they must
// be. Never follow a final link.
struct PrivatePlaces final {
    PrivatePlaces() = delete;

    // A folder owned by the effective user with permission bits exactly 0700.
    static bool isPrivateDirectory(const std::filesystem::path& path);
    // A regular file of size 0.
    static bool isEmptyRegularFile(const std::filesystem::path& path);
    // access(W_OK | X_OK) succeeds on the path.
    static bool isWritable(const std::filesystem::path& path);
    // The volume holding `path` is mounted read-only; nothing when its
    // statistics cannot be read.
    static std::optional<bool> isOnReadOnlyVolume(const std::filesystem::path& path);
    // mkdir with exactly `mode`; 0 or the errno.
    static int makeDirectory(const std::filesystem::path& path, unsigned mode) noexcept;
};

}  // namespace tolvane
