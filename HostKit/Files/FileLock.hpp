#pragma once

#include <filesystem>
#include <optional>

namespace tolvane {

// An advisory, exclusive lock (flock) on one file, taken without waiting and
// released when the value goes away. The file is created 0600 when missing
// and is never removed.
class ExclusiveFileLock final {
public:
    // Nothing when the file cannot be opened (a link is refused) or another
    // holder has the lock.
    static std::optional<ExclusiveFileLock> tryAcquire(const std::filesystem::path& path);

    ~ExclusiveFileLock();
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    explicit ExclusiveFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tolvane
