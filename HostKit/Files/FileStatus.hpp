#pragma once

#include <cstdint>

namespace tolvane {

// What the system says about one file system entry, without the platform's stat structure.
struct FileStatus {
    enum class Kind { regular, directory, symbolicLink, other };

    Kind kind = Kind::other;
    // Device and inode together name the entry, whatever path reaches it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The permission bits (07777).
    std::uint32_t permissions = 0;
    std::uint64_t linkCount = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedUnixNs = 0;

    bool isRegular() const { return kind == Kind::regular; }
    bool isDirectory() const { return kind == Kind::directory; }
    bool operator==(const FileStatus&) const = default;
};

}  // namespace tolvane
