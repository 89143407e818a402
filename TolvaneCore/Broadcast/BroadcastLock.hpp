#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "HostKit/Files/FileLock.hpp"

namespace tolvane {

// The broadcast extension's liveness lock on "extension.lock": held while the extension runs,
// dropped by the kernel when it ends in any way, so a held lock always has a running holder.
class BroadcastLock final {
public:
    explicit BroadcastLock(std::filesystem::path path) : path_(std::move(path)) {}
    BroadcastLock(const BroadcastLock&) = delete;
    BroadcastLock& operator=(const BroadcastLock&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // True when this object holds the lock afterwards; taking it twice keeps one descriptor.
    bool tryAcquire();
    bool isAcquired() const;
    void release();

    // Whether any open file, of this or another process, holds the lock on `path`.
    static bool isHeldElsewhere(const std::filesystem::path& path);

private:
    const std::filesystem::path path_;
    mutable std::mutex lock_;
    std::optional<hostkit::FileLock> held_;
};

}  // namespace tolvane
