/*
 * Maps each key to a file directly inside one folder, checking the key before the disk is touched.
 * Reading turns exceptions into an empty result, while storing and removing let them reach the
 * caller.
 */
#include "HostKit/Paths/UserDefaults.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

namespace {

// A stored value is a few hundred bytes; a far larger file is not ours.
constexpr std::size_t maximumValueBytes = 1024 * 1024;

bool isPlainName(std::string_view key) {
    if (key.empty() || key == "." || key == ".." || key.front() == '.') return false;
    for (char c : key) {
        // A slash would lead into another folder, and a NUL would end the name early in C calls,
        // so "a\0b" would name the file "a".
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

}  // namespace

std::filesystem::path UserDefaults::fileOf(std::string_view key) const {
    if (!isPlainName(key)) throw std::invalid_argument("a defaults key must be one plain name");
    return folder_ / std::string(key);
}

std::optional<std::string> UserDefaults::data(std::string_view key) const {
    try {
        // Stays inside the try, so a malformed key reads as not set instead of throwing as in
        // set().
        const std::filesystem::path file = fileOf(key);
        const FileDescriptor folder = PosixFiles::openDirectory(folder_);
        const FileDescriptor fd = PosixFiles::openFileAt(folder.get(), file.filename().string());
        std::string bytes = PosixFiles::readAll(fd.get());
        if (bytes.size() > maximumValueBytes) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void UserDefaults::set(std::string_view key, std::string_view bytes) const {
    // Comes first, so a refused key leaves no new folder behind.
    const std::filesystem::path file = fileOf(key);
    PosixFiles::makeDirectories(folder_, 0700);
    AtomicFile::writePrivate(file, bytes, 0600, AtomicFile::Durability::durable);
}

void UserDefaults::remove(std::string_view key) const {
    const std::filesystem::path file = fileOf(key);
    FileDescriptor folder;
    try {
        folder = PosixFiles::openDirectory(folder_);
    } catch (const std::system_error& error) {
        // Without the folder no key is stored, so there is nothing to remove.
        if (error.code().value() == ENOENT) return;
        throw;
    }
    PosixFiles::removeTreeAt(folder.get(), file.filename().string());
}

}  // namespace tolvane
