/*
 * Creates folders that are left out of backups, replaces files atomically and reads them whole.
 * The text overloads only recast their bytes and pass them on to the byte overloads. Writing does
 * not call ensureDirectory, so a caller that may lack the folder calls that first.
 */
#include "TolvaneCore/FileIO.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

namespace {

// The span borrows the text's memory, so it must not outlive the string behind it.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Records are few and small (a few KiB), and losing one to a power cut would lose what the
// participant did: pay the fsync.
constexpr auto recordDurability = AtomicFile::Durability::durable;

}  // namespace

void FileIO::ensureDirectory(const std::filesystem::path& folder) {
    PosixFiles::makeDirectories(folder, 0700);
    BackupExclusion::exclude(folder);
}

void FileIO::writeAtomically(std::span<const std::uint8_t> bytes, const std::filesystem::path& file) {
    AtomicFile::write(file, bytes, recordDurability);
    // A lone file cannot be tagged; its folder carries the backup exclusion.
}

void FileIO::writeAtomically(std::string_view bytes, const std::filesystem::path& file) {
    writeAtomically(asBytes(bytes), file);
}

void FileIO::writeAtomically(std::span<const std::uint8_t> bytes, const std::filesystem::path& file,
                             int permissions) {
    // The mask keeps the permission, set-id and sticky bits and drops file type bits: 0100600
    // becomes 0600.
    AtomicFile::writePrivate(file, bytes, static_cast<mode_t>(permissions & 07777), recordDurability);
}

void FileIO::writeAtomically(std::string_view bytes, const std::filesystem::path& file, int permissions) {
    writeAtomically(asBytes(bytes), file, permissions);
}

std::optional<std::string> FileIO::readIfPresent(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as absent. A denied permission, for example, throws, so a
        // caller cannot mistake an unreadable file for an empty store.
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "read " + file.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void FileIO::excludeFromBackup(const std::filesystem::path& path) noexcept { BackupExclusion::exclude(path); }

}  // namespace tolvane
