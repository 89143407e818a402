#include "HostKit/Files/FileLock.hpp"

#include <fcntl.h>

#include <system_error>

#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane::hostkit {

namespace {

// Taking the lock goes through the one flock call of the file layer, which the game store's
// lease uses too.
bool tryLock(const FileDescriptor& fd) {
    try {
        return PosixFiles::tryLockExclusive(fd.get());
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || !tryLock(fd)) return std::nullopt;
    return FileLock(std::move(fd));
}

bool FileLock::isHeldElsewhere(const std::filesystem::path& path) {
    if (path.empty()) return false;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    try {
        // Granted means nobody held it; closing the probe's descriptor gives it straight back.
        return !PosixFiles::tryLockExclusive(fd.get());
    } catch (const std::system_error&) {
        return false;
    }
}

void FileLock::release() noexcept {
    // The lock belongs to the open file: closing its only descriptor releases it.
    fd_.reset();
}

}  // namespace tolvane::hostkit
