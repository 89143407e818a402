/*
 * Replaces whole files by completing a new file first and then renaming it over the target. Both
 * writers open the parent folder once and work relative to that descriptor. One builds the file in
 * a private folder with a random name, the other under a random temporary name beside the target.
 * When durability is asked for, the file is synced before the rename and the parent folder after
 * it.
 */
#include "HostKit/Files/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

namespace {

// Loops until all 16 bytes are there, since getrandom may deliver fewer or be interrupted by a
// signal.
std::array<std::uint8_t, 16> randomBytes() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PosixFiles::throwErrno("getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::string uppercaseUUID() {
    auto b = randomBytes();
    // Only the top bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // These count bytes, not digits: hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12
        // groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

std::filesystem::path parentOf(const std::filesystem::path& target) {
    auto parent = target.parent_path();
    // A bare file name has an empty parent path, which stands for the current folder.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string fileNameOf(const std::filesystem::path& target) {
    auto name = target.filename().string();
    if (name.empty() || name == "." || name == "..") {
        // A path such as "dir/" has no final name. No system call has failed here, so errno is set
        // by hand.
        errno = EISDIR;
        PosixFiles::throwErrno("atomic write target");
    }
    return name;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string AtomicFile::privateFolderName() {
    return std::string(privateFolderPrefix) + uppercaseUUID();
}

void AtomicFile::writePrivate(const std::filesystem::path& target,
                              std::span<const std::uint8_t> bytes, mode_t mode,
                              Durability durability) {
    // Comes first so that a target without a file name fails before anything is created.
    const auto name = fileNameOf(target);
    const auto parent = PosixFiles::openDirectory(parentOf(target));
    const auto folder = privateFolderName();
    PosixFiles::makeDirectoryAt(parent.get(), folder, 0700);

    // From here the private folder goes away however this ends, with whatever it holds.
    struct Cleanup {
        int dirFd;
        // A reference is enough: folder and parent are declared before cleanup, so they are
        // destroyed after it.
        const std::string& name;
        ~Cleanup() { PosixFiles::removeTreeAtQuietly(dirFd, name); }
    } cleanup{parent.get(), folder};

    const auto privateDir = PosixFiles::openDirectoryAt(parent.get(), folder);
    {
        // Created owner-only; the caller's bits are applied once the content is complete.
        auto file = PosixFiles::createFileAt(privateDir.get(), name, 0600);
        PosixFiles::writeAll(file.get(), bytes);
        // Done before the rename, so the target name never shows the file with its temporary 0600
        // bits.
        PosixFiles::setMode(file.get(), mode);
        if (durability == Durability::durable) PosixFiles::syncFile(file.get());
    }
    PosixFiles::renameAt(privateDir.get(), name, parent.get(), name);
    // The rename changes the folder rather than the file's content, so the folder needs its own
    // sync.
    if (durability == Durability::durable) PosixFiles::syncFile(parent.get());
}

void AtomicFile::writePrivate(const std::filesystem::path& target, std::string_view bytes,
                              mode_t mode, Durability durability) {
    writePrivate(target, asBytes(bytes), mode, durability);
}

void AtomicFile::write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                       Durability durability) {
    const auto name = fileNameOf(target);
    const auto parent = PosixFiles::openDirectory(parentOf(target));
    // The random part keeps two writers of one target from sharing a temporary file.
    const auto temporary = "." + name + ".tmp-" + uppercaseUUID();
    try {
        {
            // 0666 less the umask: the process's default permissions for a new file.
            auto file = PosixFiles::createFileAt(parent.get(), temporary, 0666);
            PosixFiles::writeAll(file.get(), bytes);
            if (durability == Durability::durable) PosixFiles::syncFile(file.get());
        }
        // Inside the try block so that a failed rename also removes the temporary file.
        PosixFiles::renameAt(parent.get(), temporary, parent.get(), name);
    } catch (...) {
        ::unlinkat(parent.get(), temporary.c_str(), 0);
        throw;
    }
    if (durability == Durability::durable) PosixFiles::syncFile(parent.get());
}

void AtomicFile::write(const std::filesystem::path& target, std::string_view bytes,
                       Durability durability) {
    write(target, asBytes(bytes), durability);
}

}  // namespace tolvane
