#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Files/FileDescriptor.hpp"

namespace tolvane {

// Descriptor walks and bounded record reads shared by the recording store and
// the clip store. Nothing here follows a symbolic link.
struct RecordFiles final {
    RecordFiles() = delete;

    // A record larger than this is damaged or not ours: 64 KiB is far above
    // any manifest or delivery record (about 1 KiB) and bounds what one
    // listing may read.
    static constexpr std::int64_t maxRecordBytes = 65'536;

    // Opens an absolute folder path from "/" one component at a time with
    // O_NOFOLLOW, so a link anywhere on the path fails (ELOOP or ENOTDIR).
    // With `create`, a missing component is made with mode 0700. Throws
    // std::system_error with the errno of the failing step.
    static FileDescriptor openPath(const std::filesystem::path& absolute, bool create);

    // The whole of `name` below `dirFd` when it is a regular file with one
    // link and 1 to maxRecordBytes bytes; nothing otherwise (missing, a
    // link, a FIFO, a folder, hard-linked, empty, too large, unreadable).
    // Opened non-blocking, so a FIFO in its place cannot hang the reader.
    static std::optional<std::string> read(int dirFd, const std::string& name);

    // The names in the folder behind `dirFd` (without "." and ".."), in the
    // order the system returns them; the caller's descriptor stays open and
    // unmoved. Throws std::system_error.
    static std::vector<std::string> list(int dirFd);

    // Whether anything at all has `name` below `dirFd`, links included; an
    // entry that cannot be examined counts as present.
    static bool exists(int dirFd, const std::string& name);
};

}  // namespace tolvane
