/*
 * Creates store folders, replaces record files atomically and reads them back. The text overloads
 * only reinterpret their bytes and forward to the byte overloads, so durability is chosen in one
 * place for each kind of write. Call ensureDirectory() before the first write into a folder, as it
 * also sets the backup exclusion that the writes leave to the folder.
 */
#include "TolvaneCore/Base/FileIO.hpp"

#include <system_error>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

namespace {

// A view, not a copy: the text must outlive the returned span.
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

void FileIO::writeAtomically(std::span<const std::uint8_t> bytes,
                             const std::filesystem::path& file) {
    AtomicFile::write(file, bytes, recordDurability);
    // A lone file cannot be tagged; its folder carries the backup exclusion.
}

void FileIO::writeAtomically(std::string_view bytes, const std::filesystem::path& file) {
    writeAtomically(asBytes(bytes), file);
}

void FileIO::writeAtomically(std::span<const std::uint8_t> bytes, const std::filesystem::path& file,
                             int permissions) {
    // The mask keeps the permission bits and drops file type bits, so 0100600 becomes 0600.
    AtomicFile::writePrivate(file, bytes, static_cast<mode_t>(permissions & 07777),
                             recordDurability);
}

void FileIO::writeAtomically(std::string_view bytes, const std::filesystem::path& file,
                             int permissions) {
    writeAtomically(asBytes(bytes), file, permissions);
}

std::optional<std::string> FileIO::readIfPresent(const std::filesystem::path& file) {
    // Declared outside the try block so the open descriptor is still there for the read.
    FileDescriptor fd;
    try {
        fd = PosixFiles::openFile(file);
    } catch (const std::system_error& error) {
        // Only a missing file counts as absence. A refused open, for instance, throws, so a caller
        // cannot mistake an unreadable record for none.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw std::system_error(error.code(), "open " + file.string());
    }
    try {
        return PosixFiles::readAll(fd.get());
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "read " + file.string());
    }
}

void FileIO::excludeFromBackup(const std::filesystem::path& path) noexcept {
    BackupExclusion::exclude(path);
}

}  // namespace tolvane
