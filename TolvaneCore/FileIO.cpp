#include "TolvaneCore/FileIO.hpp"

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

namespace {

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
    AtomicFile::writePrivate(file, bytes, static_cast<mode_t>(permissions & 07777), recordDurability);
}

void FileIO::writeAtomically(std::string_view bytes, const std::filesystem::path& file, int permissions) {
    writeAtomically(asBytes(bytes), file, permissions);
}

void FileIO::excludeFromBackup(const std::filesystem::path& path) noexcept { BackupExclusion::exclude(path); }

}  // namespace tolvane
