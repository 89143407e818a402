#include "TolvaneCore/Enrollment/InstallID.hpp"

#include <mutex>
#include <system_error>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

namespace {

// A UUID is 36 bytes; a file much larger than that is not ours.
constexpr std::int64_t maximumFileBytes = 4096;

std::optional<std::string> readIdentifierFile(const std::filesystem::path& directory) {
    try {
        const FileDescriptor folder = PosixFiles::openDirectory(directory);
        const FileDescriptor file = PosixFiles::openFileAt(folder.get(), InstallID::fileName);
        const FileStatus info = PosixFiles::status(file.get());
        if (!info.isRegular() || info.sizeBytes > maximumFileBytes) {
            return std::nullopt;
        }
        return PosixFiles::readAll(file.get());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string InstallID::load(const std::filesystem::path& directory) {
    static std::mutex mutex;
    std::lock_guard guard(mutex);

    if (const std::optional<std::string> bytes = readIdentifierFile(directory);
        bytes && Unicode::isValidUTF8(*bytes)) {
        if (const std::optional<UUID> stored = UUID::parse(Unicode::trimmingWhiteSpace(*bytes))) {
            return stored->string();
        }
    }

    const std::string identifier = UUID::random().string();
    try {
        FileIO::ensureDirectory(directory);
    } catch (const std::system_error&) {
        // The write below fails too; the identifier is still returned.
    }
    try {
        // Owner-only like every other record of ours.
        FileIO::writeAtomically(identifier, directory / fileName, 0600);
    } catch (const std::system_error&) {
        // A later call makes yet another identifier.
    }
    return identifier;
}

}  // namespace tolvane
