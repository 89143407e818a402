#include "TolvaneMacCore/RecordFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

FileDescriptor RecordFiles::openPath(const std::filesystem::path& absolute, bool create) {
    if (!absolute.is_absolute())
        throw std::system_error(EINVAL, std::generic_category(), "relative path");
    FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) PosixFiles::throwErrno("open /");
    for (const auto& part : absolute.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;  // a trailing separator
        if (name == "." || name == "..")
            throw std::system_error(EINVAL, std::generic_category(), "dot component");
        int fd =
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            try {
                PosixFiles::makeDirectoryAt(current.get(), name, 0700);
            } catch (const std::system_error& error) {
                // Another process made it first: use theirs, checked like any other.
                if (error.code().value() != EEXIST) throw;
            }
            fd = ::openat(current.get(), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) PosixFiles::throwErrno("open folder");
        current = FileDescriptor(fd);
    }
    return current;
}

std::optional<std::string> RecordFiles::read(int dirFd, const std::string& name) {
    FileDescriptor fd(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // A second link would let whoever holds it change the record behind our back.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    if (st.st_size < 1 || st.st_size > maxRecordBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;  // an error, or the file shrank under us
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::vector<std::string> RecordFiles::list(int dirFd) {
    // A fresh open of "." rather than a dup: a dup would share (and move) the
    // caller's directory position.
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) PosixFiles::throwErrno("open folder");
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        const int saved = errno;
        ::close(copy);
        throw std::system_error(saved, std::generic_category(), "fdopendir");
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            const int saved = errno;
            ::closedir(stream);
            if (saved != 0) throw std::system_error(saved, std::generic_category(), "readdir");
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

bool RecordFiles::exists(int dirFd, const std::string& name) {
    struct stat st {};
    // Only a definite "no such name" counts as absent: an entry we may not
    // examine is still there.
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace tolvane
