/*
 * Guards one optional file lock with a mutex: taking fills it unless it is already filled,
 * releasing empties it, and the static query asks about the path without either.
 */
#include "TolvaneCore/Broadcast/BroadcastLock.hpp"

namespace tolvane {

bool BroadcastLock::tryAcquire() {
    std::lock_guard guard(lock_);
    if (held_) return true;
    held_ = hostkit::FileLock::tryAcquire(path_);
    return held_.has_value();
}

bool BroadcastLock::isAcquired() const {
    std::lock_guard guard(lock_);
    return held_.has_value();
}

void BroadcastLock::release() {
    std::lock_guard guard(lock_);
    held_.reset();
}

bool BroadcastLock::isHeldElsewhere(const std::filesystem::path& path) {
    return hostkit::FileLock::isHeldElsewhere(path);
}

}  // namespace tolvane
