#include "HostKit/Files/BackupExclusion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

namespace {

const std::string tagText =
    std::string(BackupExclusion::signatureLine) +
    "\n# This file is a cache directory tag: backup tools that honour it skip this folder.\n"
    "# For information about cache directory tags, see https://bford.info/cachedir/\n";

}  // namespace

void BackupExclusion::excludeDirectory(int dirFd) noexcept {
    try {
        const std::string name(tagFileName);
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
        // Written under a temporary name and renamed, so a tag is never seen half-written.
        // A random suffix, so two writers never share (or delete) one temporary file.
        const std::string temporary =
            "." + name + ".tmp-" +
            AtomicFile::privateFolderName().substr(AtomicFile::privateFolderPrefix.size());
        auto fd = PosixFiles::createFileAt(dirFd, temporary, 0644);
        try {
            PosixFiles::writeAll(fd.get(), tagText);
            fd.reset();
            PosixFiles::renameAt(dirFd, temporary, dirFd, name);
        } catch (...) {
            ::unlinkat(dirFd, temporary.c_str(), 0);
        }
    } catch (...) {
        // Without the tag the folder is merely backed up too; nothing for the caller to do.
    }
}

void BackupExclusion::exclude(const std::filesystem::path& path) noexcept {
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        auto fd = PosixFiles::openDirectory(path);
        excludeDirectory(fd.get());
    } catch (...) {
        // Without the tag the folder is merely backed up too; nothing for the caller to do.
    }
}

bool BackupExclusion::isExcluded(const std::filesystem::path& folder) {
    try {
        auto dir = PosixFiles::openDirectory(folder);
        auto fd = PosixFiles::openFileAt(dir.get(), std::string(tagFileName));
        const auto text = PosixFiles::readAll(fd.get());
        return text.substr(0, signatureLine.size()) == signatureLine;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tolvane
