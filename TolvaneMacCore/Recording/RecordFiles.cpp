#include "TolvaneMacCore/Recording/RecordFiles.hpp"

#include <cerrno>
#include <system_error>

#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

FileDescriptor RecordFiles::openPath(const std::filesystem::path& absolute, bool create) {
    if (!absolute.is_absolute())
        throw std::system_error(EINVAL, std::generic_category(), "relative path");
    FileDescriptor current = PosixFiles::openDirectory("/");
    for (const auto& part : absolute.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;  // a trailing separator
        if (name == "." || name == "..")
            throw std::system_error(EINVAL, std::generic_category(), "dot component");
        try {
            current = PosixFiles::openDirectoryAt(current.get(), name);
            continue;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory || !create) throw;
        }
        try {
            PosixFiles::makeDirectoryAt(current.get(), name, 0700);
        } catch (const std::system_error& error) {
            // Another process made it first: use theirs, checked like any other.
            if (error.code().value() != EEXIST) throw;
        }
        current = PosixFiles::openDirectoryAt(current.get(), name);
    }
    return current;
}

std::optional<std::string> RecordFiles::read(int dirFd, const std::string& name) {
    try {
        const FileDescriptor fd = PosixFiles::openExistingAt(dirFd, name, PosixFiles::Access::read);
        const FileStatus st = PosixFiles::status(fd.get());
        // A second link would let whoever holds it change the record behind our back.
        if (!st.isRegular() || st.linkCount != 1) return std::nullopt;
        if (st.sizeBytes < 1 || st.sizeBytes > maxRecordBytes) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(st.sizeBytes), '\0');
        const std::size_t got = PosixFiles::readFullyAt(
            fd.get(), 0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        if (got != bytes.size()) return std::nullopt;  // the file shrank under us
        return bytes;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::vector<std::string> RecordFiles::list(int dirFd) { return PosixFiles::list(dirFd); }

bool RecordFiles::exists(int dirFd, const std::string& name) {
    // Only a definite "no such name" counts as absent: an entry we may not
    // examine is still there.
    try {
        return PosixFiles::statusAt(dirFd, name).has_value();
    } catch (const std::system_error&) {
        return true;
    }
}

}  // namespace tolvane
