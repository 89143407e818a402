#pragma once

#include <filesystem>
#include <optional>

#include "HostKit/Files/FileDescriptor.hpp"

namespace tolvane::hostkit {

// An exclusive advisory lock on one file (flock), held while the object lives. The lock belongs
// to the open file, so two locks on one path exclude each other even inside one process, and the
// kernel drops it when the holder ends in any way. The file itself is never removed.
class FileLock final {
public:
    // Opens the file read-write (creating it 0600, never following a link in the last component)
    // and takes the lock without waiting. None when the file cannot be opened or someone else
    // holds the lock.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);

    // True when some open file of any process holds a lock on the file. A missing or unopenable
    // file, or an unexpected lock error, answers false; the probe never creates the file.
    static bool isHeldElsewhere(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock() { release(); }

    // Unlocks and closes; nothing when already released.
    void release() noexcept;

private:
    explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace tolvane::hostkit
