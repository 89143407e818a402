/*
 * Wraps descriptor-based POSIX calls so that a failing system call surfaces as a GameError. Names
 * are resolved one component at a time against an open parent folder, which is why openDirectory
 * runs requireComponent first. Reads and writes repeat until the whole count is done or an error
 * ends them. Nothing is kept between calls, and a descriptor passed in stays open and remains the
 * caller's to close.
 */
#include "TolvaneMacPlatform/Game/Posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace tolvane::Posix {

namespace {

constexpr const char* unsafePathReason = "a path inside the game folder is not what it must be";

[[noreturn]] void throwErrno(int errnoValue, GameErrorCode fallback) {
    throw error(errnoValue, fallback);
}

}  // namespace

// The fallback serves only an errno not listed here, so a full disk during writeAll gives
// diskSpace although that method passes archiveInvalid.
GameError error(int errnoValue, GameErrorCode fallback) {
    switch (errnoValue) {
        case EEXIST:
        case EXDEV:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
            return GameError(GameErrorCode::unsafePath, unsafePathReason);
        case ENOSPC:
        case EDQUOT:
            return GameError(GameErrorCode::diskSpace, "there is not enough free disk space");
        default:
            return GameError(fallback, "a file operation failed");
    }
}

// A slash would let one name cross several folders, while O_NOFOLLOW guards only the last of them.
// An embedded NUL would cut the name short at c_str(), so the name opened would not be the one
// checked.
void requireComponent(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw GameError(GameErrorCode::unsafePath, unsafePathReason);
    }
}

std::vector<std::string> list(int directoryFD) {
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // the caller's own stays open.
    const int copy = ::fcntl(directoryFD, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throwErrno(errno, GameErrorCode::unsafePath);
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        const int saved = errno;
        ::close(copy);
        throwErrno(saved, GameErrorCode::unsafePath);
    }
    // The duplicate shares the caller's directory position: start from the top.
    ::rewinddir(stream);
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            const int saved = errno;
            if (saved != 0) {
                ::closedir(stream);
                throwErrno(saved, GameErrorCode::unsafePath);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

std::uint64_t fileSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwErrno(errno, GameErrorCode::archiveInvalid);
    if ((info.st_mode & S_IFMT) != S_IFREG) {
        // Not a regular file: no errno describes that, so the fallback applies.
        throw GameError(GameErrorCode::archiveInvalid, "a file operation failed");
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::vector<std::uint8_t> readExactly(int fd, std::uint64_t offset, std::size_t count) {
    if (count == 0) return {};
    // The offset is tested first so that the subtraction cannot wrap.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        std::abort();  // only a programming error can ask for such a range
    }
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        // pread may return less than asked: with count 10 and 6 bytes got, the next round asks for
        // 4 at offset + 6. It leaves the descriptor's own position alone.
        const ssize_t got = ::pread(fd, bytes.data() + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, GameErrorCode::archiveInvalid);
        }
        if (got == 0) {
            throw GameError(GameErrorCode::archiveInvalid,
                            "the archive ends before the data it announces");
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

int openDirectory(int parentFD, std::string_view name, bool create) {
    requireComponent(name);
    const std::string component(name);
    // A name that already exists is accepted here, whatever it is; the open below decides whether
    // it is a real folder.
    if (create && ::mkdirat(parentFD, component.c_str(), 0700) != 0 && errno != EEXIST) {
        throwErrno(errno, GameErrorCode::unsafePath);
    }
    // A link in place of the folder fails with ELOOP, a file with ENOTDIR.
    const int fd =
        ::openat(parentFD, component.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, GameErrorCode::unsafePath);
    return fd;
}

// A failure partway leaves the bytes already written in place; a count of zero or less writes
// nothing.
void writeAll(int fd, const std::uint8_t* bytes, std::ptrdiff_t count) {
    std::ptrdiff_t done = 0;
    while (done < count) {
        const ssize_t wrote = ::write(fd, bytes + done, static_cast<std::size_t>(count - done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, GameErrorCode::archiveInvalid);
        }
        done += wrote;
    }
}

}  // namespace tolvane::Posix
