#include "HostKit/Files/FileLock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

namespace tolvane::hostkit {

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::nullopt;
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    return FileLock(std::move(fd));
}

bool FileLock::isHeldElsewhere(const std::filesystem::path& path) {
    if (path.empty()) return false;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

void FileLock::release() noexcept {
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

}  // namespace tolvane::hostkit
