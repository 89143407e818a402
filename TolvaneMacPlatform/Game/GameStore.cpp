#include "TolvaneMacPlatform/Game/GameStore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Paths/StandardPaths.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/Posix.hpp"

namespace tolvane {

namespace {

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* unsafe = "a path inside the game folder is not what it must be";
constexpr int deleteAttempts = 5;

[[noreturn]] void throwErrno(int value, GameErrorCode fallback) {
    throw Posix::error(value, fallback);
}

GameError unsafePath(const char* reason) { return GameError(GameErrorCode::unsafePath, reason); }

GameStore::FileIdentity identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::uint64_t> deviceOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_dev);
}

void closeIfOpen(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

GameStore::Staging::~Staging() {
    closeIfOpen(directoryFD);
    closeIfOpen(leaseFD);
}

GameStore::GameStore(std::optional<std::filesystem::path> supportDirectory,
                     std::optional<std::string> bundleId)
    : supportDirectory(supportDirectory ? *supportDirectory : StandardPaths::applicationSupport()),
      folder(bundleId && *bundleId == BuildMetadata::releaseBundleId ? "Varirode" : "VarirodeDev"),
      sleeper(std::make_shared<RealSleeper>()) {}

std::filesystem::path GameStore::rootPath() const {
    return supportDirectory / "Tolvane" / folder / "Games";
}

void GameStore::closeDescriptor(int fd) { closeIfOpen(fd); }

int GameStore::openRoot() const {
    int current = ::open(supportDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0 && errno == ENOENT) {
        // A fresh account may not have its data folder yet (it always exists on the other
        // system); make it the way the desktop would, private to the user.
        std::error_code ignored;
        std::filesystem::create_directories(supportDirectory, ignored);
        ::chmod(supportDirectory.c_str(), 0700);
        current = ::open(supportDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (current < 0) throwErrno(errno, GameErrorCode::unsafePath);
    for (const std::string& segment : {std::string("Tolvane"), folder, std::string("Games")}) {
        try {
            Posix::requireComponent(segment);
        } catch (...) {
            ::close(current);
            throw;
        }
        if (::mkdirat(current, segment.c_str(), 0700) != 0 && errno != EEXIST) {
            const int saved = errno;
            ::close(current);
            throwErrno(saved, GameErrorCode::unsafePath);
        }
        const int next = ::openat(current, segment.c_str(), dirFlags);
        const int saved = errno;
        ::close(current);
        if (next < 0) throwErrno(saved, GameErrorCode::unsafePath);
        current = next;
    }
    return current;
}

void GameStore::markRoot(int rootFD) const {
    struct stat info {};
    if (::fstatat(rootFD, ".metadata_never_index", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
        return;
    }
    const int fd = ::openat(rootFD, ".metadata_never_index",
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    BackupExclusion::exclude(rootPath());
}

std::shared_ptr<GameStore::Staging> GameStore::createStaging() {
    return withRoot([this](int root) -> std::shared_ptr<Staging> {
        markRoot(root);
        std::string id;
        for (char c : UUID::random().string()) {
            if (c != '-') id += c;
        }
        const std::string name = id + ".part";
        if (::mkdirat(root, name.c_str(), 0700) != 0) throwErrno(errno, GameErrorCode::unsafePath);

        int directory = -1;
        int lease = -1;
        try {
            directory = ::openat(root, name.c_str(), dirFlags);
            if (directory < 0 || ::fchmod(directory, 0700) != 0)
                throwErrno(errno, GameErrorCode::unsafePath);
            lease = ::openat(directory, ".lease",
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lease < 0) throwErrno(errno, GameErrorCode::unsafePath);
            if (::flock(lease, LOCK_EX | LOCK_NB) != 0)
                throwErrno(errno, GameErrorCode::unsafePath);
            const int owner = ::openat(directory, ".owner",
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (owner < 0) throwErrno(errno, GameErrorCode::unsafePath);
            try {
                Posix::writeAll(owner, reinterpret_cast<const std::uint8_t*>(marker.data()),
                                static_cast<std::ptrdiff_t>(marker.size()));
            } catch (...) {
                ::close(owner);
                throw;
            }
            ::close(owner);
            struct stat info {};
            if (::fstat(directory, &info) != 0) throwErrno(errno, GameErrorCode::unsafePath);
            return std::make_shared<Staging>(id, lease, directory, identityOf(info));
        } catch (...) {
            closeIfOpen(directory);
            closeIfOpen(lease);
            try {
                removeTree(root, name, std::nullopt, std::nullopt);
            } catch (...) {
            }
            throw;
        }
    });
}

void GameStore::publish(const Staging& staging) {
    withRoot([&](int root) {
        const std::string from = staging.id + ".part";
        struct stat info {};
        if (::fstatat(root, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode) || identityOf(info) != staging.identity) {
            throw unsafePath("the staging folder was replaced");
        }
        // RENAME_NOREPLACE: an existing folder of the copy's name makes the rename fail.
        if (::renameat2(root, from.c_str(), root, staging.id.c_str(), RENAME_NOREPLACE) != 0) {
            throwErrno(errno, GameErrorCode::unsafePath);
        }
        if (::fstatat(root, staging.id.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            identityOf(info) != staging.identity) {
            throw unsafePath("the published folder is not the one that was built");
        }
        return 0;
    });
}

void GameStore::deleteCopy(const std::string& id, bool staging,
                           const std::optional<FileIdentity>& expected) {
    if (!isCopyName(id)) throw unsafePath("not a game folder name");
    const std::string name = staging ? id + ".part" : id;
    withRoot([&](int root) {
        const std::optional<std::uint64_t> rootDevice = deviceOf(root);
        for (int attempt = 1; attempt <= deleteAttempts; ++attempt) {
            try {
                removeTree(root, name, expected, rootDevice);
                return 0;
            } catch (...) {
                if (attempt == deleteAttempts) break;
                sleeper->sleep(std::chrono::milliseconds(250 << (attempt - 1)), {});
            }
        }
        throw GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed");
    });
}

bool GameStore::isCopyName(std::string_view name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), Hex::isLowerDigit);
}

void GameStore::removeTree(int parentFD, const std::string& name,
                           const std::optional<FileIdentity>& expected,
                           std::optional<std::uint64_t> rootDevice) {
    Posix::requireComponent(name);
    struct stat before {};
    if (::fstatat(parentFD, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing name means there is nothing to remove; a status that cannot be read
        // (no search permission, an I/O error) leaves the copy in place and must be reported.
        if (errno == ENOENT) return;
        throwErrno(errno, GameErrorCode::cleanupFailed);
    }
    if (!S_ISDIR(before.st_mode)) {
        if (::unlinkat(parentFD, name.c_str(), 0) == 0 || errno == ENOENT) return;
        throwErrno(errno, GameErrorCode::cleanupFailed);
    }
    const int folder = ::openat(parentFD, name.c_str(), dirFlags);
    if (folder < 0) {
        if (errno == ENOENT) return;
        throwErrno(errno, GameErrorCode::cleanupFailed);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{folder};

    struct stat info {};
    if (::fstat(folder, &info) != 0 || identityOf(info) != identityOf(before)) {
        throw unsafePath("a folder was replaced while it was being removed");
    }
    if (expected && identityOf(info) != *expected)
        throw unsafePath("the folder is not the one that was checked");
    if (rootDevice && static_cast<std::uint64_t>(info.st_dev) != *rootDevice) {
        throw unsafePath("a mount point where a game folder is expected");
    }
    if ((info.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(folder, 0700);

    for (const std::string& entry : Posix::list(folder)) {
        struct stat child {};
        if (::fstatat(folder, entry.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(child.st_mode)) {
            if (child.st_dev != info.st_dev)
                throw unsafePath("a mount point inside the game folder");
            removeTree(folder, entry, std::nullopt, static_cast<std::uint64_t>(info.st_dev));
        } else if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) {
            throwErrno(errno, GameErrorCode::cleanupFailed);
        }
    }
    if (::unlinkat(parentFD, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    throwErrno(errno, GameErrorCode::cleanupFailed);
}

bool GameStore::hasMarker(int folderFD) {
    const int fd = ::openat(folderFD, ".owner", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    bool matches = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == static_cast<off_t>(marker.size())) {
        char bytes[marker.size()];
        matches = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
                  std::string_view(bytes, sizeof bytes) == marker;
    }
    ::close(fd);
    return matches;
}

int GameStore::openLease(int folderFD) {
    const int fd = ::openat(folderFD, ".lease", O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throwErrno(errno, GameErrorCode::unsafePath);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw unsafePath("the lease is not a file");
    }
    return fd;
}

GameStore::SweepResult GameStore::sweepStale() {
    return withRoot([this](int root) {
        const std::optional<std::uint64_t> rootDevice = deviceOf(root);
        SweepResult result;
        for (const std::string& entry : Posix::list(root)) {
            std::string_view base = entry;
            if (base.size() > 5 && base.substr(base.size() - 5) == ".part") base.remove_suffix(5);
            if (!isCopyName(base)) continue;
            struct stat info {};
            if (::fstatat(root, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(info.st_mode))
                continue;
            try {
                Posix::requireComponent(entry);
            } catch (const GameError&) {
                continue;
            }
            const int folderFD = ::openat(root, entry.c_str(), dirFlags);
            if (folderFD < 0) continue;
            int lease = -1;
            try {
                lease = hasMarker(folderFD) ? openLease(folderFD) : -1;
            } catch (const GameError&) {
                lease = -1;
            }
            struct stat opened {};
            if (lease >= 0 && ::flock(lease, LOCK_EX | LOCK_NB) == 0 &&
                ::fstat(folderFD, &opened) == 0) {
                try {
                    removeTree(root, entry, identityOf(opened), rootDevice);
                    ++result.removed;
                } catch (...) {
                    ++result.failed;
                }
            }
            closeIfOpen(lease);
            ::close(folderFD);
        }
        return result;
    });
}

}  // namespace tolvane
