/*
 * Puts one error vocabulary on top of the POSIX file helpers: they run inside mappingErrors, so a
 * std::system_error leaves as a GameError with either a code chosen from errno or the fallback
 * that fits the operation. Folder operations fall back to unsafePath, reads and writes of file
 * content to archiveInvalid. Descriptors passed in stay the caller's; openDirectory hands back a
 * new owned one.
 */
#include "TolvaneMacPlatform/Game/GameFiles.hpp"

#include <cerrno>
#include <cstdlib>

#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane::GameFiles {

namespace {

constexpr const char* unsafePathReason = "a path inside the game folder is not what it must be";

}  // namespace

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

GameError error(const std::system_error& failure, GameErrorCode fallback) {
    // Values of the generic category are errno numbers; the same number in another category may
    // mean something else, so it is not looked up.
    if (failure.code().category() != std::generic_category()) {
        return GameError(fallback, "a file operation failed");
    }
    return error(failure.code().value(), fallback);
}

void requireComponent(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw GameError(GameErrorCode::unsafePath, unsafePathReason);
    }
}

std::vector<std::string> list(int directoryFD) {
    return mappingErrors(GameErrorCode::unsafePath, [&] { return PosixFiles::list(directoryFD); });
}

std::uint64_t fileSize(int fd) {
    const FileStatus status =
        mappingErrors(GameErrorCode::archiveInvalid, [&] { return PosixFiles::status(fd); });
    if (!status.isRegular()) {
        // Not a regular file: no errno describes that, so the fallback applies.
        throw GameError(GameErrorCode::archiveInvalid, "a file operation failed");
    }
    return static_cast<std::uint64_t>(status.sizeBytes);
}

std::vector<std::uint8_t> readExactly(int fd, std::uint64_t offset, std::size_t count) {
    if (count == 0) return {};
    // The end of the range must fit a signed 64-bit file offset. Subtracting keeps the test itself
    // from overflowing: with offset at INT64_MAX - 10, a count of 10 passes and 11 aborts.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        count > static_cast<std::uint64_t>(INT64_MAX) - offset) {
        std::abort();  // only a programming error can ask for such a range
    }
    std::vector<std::uint8_t> bytes(count);
    const std::size_t got = mappingErrors(
        GameErrorCode::archiveInvalid, [&] { return PosixFiles::readFullyAt(fd, offset, bytes); });
    // A file that ends early raises no errno, so the short count is checked apart from the mapped
    // failures.
    if (got != count) {
        throw GameError(GameErrorCode::archiveInvalid,
                        "the archive ends before the data it announces");
    }
    return bytes;
}

FileDescriptor openDirectory(int parentFD, std::string_view name, bool create) {
    // Checked before any system call, so a separator can't lead to a deeper path and a NUL byte
    // can't cut the name short.
    requireComponent(name);
    const std::string component(name);
    return mappingErrors(GameErrorCode::unsafePath, [&] {
        return create ? PosixFiles::openOrMakeDirectoryAt(parentFD, component, 0700)
                      : PosixFiles::openDirectoryAt(parentFD, component);
    });
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    mappingErrors(GameErrorCode::archiveInvalid, [&] { PosixFiles::writeAll(fd, bytes); });
}

}  // namespace tolvane::GameFiles
