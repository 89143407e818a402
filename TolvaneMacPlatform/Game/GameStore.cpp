/*
 * Builds, publishes and removes private game copies under one root folder, which the instance
 * operations reopen through withRoot. createStaging makes a locked and marked "<id>.part" folder,
 * publish renames it into place, and deleteCopy and sweepStale both end in removeTree. The device
 * and inode pair ties the steps together: a name is looked up again and must still lead to the
 * folder recorded earlier. The Staging object holds the lock on ".lease" after publishing too, so
 * it must live as long as the copy is in use, or a sweep may remove it.
 */
#include "TolvaneMacPlatform/Game/GameStore.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Log/Log.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"

namespace tolvane {

namespace {

constexpr const char* unsafe = "a path inside the game folder is not what it must be";
constexpr int deleteAttempts = 5;

template <typename Operation>
decltype(auto) mapped(GameErrorCode fallback, Operation&& operation) {
    return GameFiles::mappingErrors(fallback, std::forward<Operation>(operation));
}

GameError unsafePath(const char* reason) { return GameError(GameErrorCode::unsafePath, reason); }

// Device and inode together identify a folder whatever its path, and a rename within the volume
// keeps both, which lets publish compare before and after.
GameStore::FileIdentity identityOf(const FileStatus& info) { return {info.device, info.inode}; }

// The entry's status, or nullopt when it is absent or cannot be read.
std::optional<FileStatus> statusAt(int folder, const std::string& name) {
    try {
        return PosixFiles::statusAt(folder, name);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<FileStatus> statusOf(int fd) {
    try {
        return PosixFiles::status(fd);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> deviceOf(int fd) {
    const auto info = statusOf(fd);
    if (!info) return std::nullopt;
    return info->device;
}

void closeIfOpen(int fd) { FileDescriptor closing(fd); }

}  // namespace

GameStore::Staging::~Staging() {
    // The lease goes last because closing it drops the lock, and from then on a sweep may remove
    // the folder.
    closeIfOpen(directoryFD);
    closeIfOpen(leaseFD);
}

// The parameter hides the member of the same name, hence this-> for paths. Members are initialised
// in declaration order, so supportDirectory must stay declared before paths, and paths before
// folder.
GameStore::GameStore(std::optional<std::filesystem::path> supportDirectory,
                     std::optional<std::string> bundleId)
    : supportDirectory(supportDirectory ? *supportDirectory : MacPaths::applicationSupport()),
      paths(bundleId, this->supportDirectory),
      folder(paths.base.filename().string()),
      sleeper(std::make_shared<RealSleeper>()) {}

std::filesystem::path GameStore::rootPath() const { return paths.games(); }

void GameStore::closeDescriptor(int fd) { closeIfOpen(fd); }

// Walks down from the support folder one name at a time, each opened relative to the descriptor
// before it, so a parent swapped during the walk can't redirect the later steps. The returned
// descriptor belongs to the caller; withRoot closes it.
int GameStore::openRoot() const {
    FileDescriptor current = mapped(GameErrorCode::unsafePath, [this] {
        try {
            return PosixFiles::openDirectory(supportDirectory);
        } catch (const std::system_error& failure) {
            if (failure.code() != std::errc::no_such_file_or_directory) throw;
        }
        // A fresh account may not have its data folder yet (it always exists on the other
        // system); make it the way the desktop would, private to the user.
        std::error_code ignored;
        // The error needs no check here: if the folder was not made, the second open below fails
        // and reports it.
        std::filesystem::create_directories(supportDirectory, ignored);
        try {
            PosixFiles::setMode(supportDirectory, 0700);
        } catch (const std::system_error&) {
            // A data folder we may not narrow stays as it is: the "Tolvane" folder made inside
            // it next is 0700, and that one guards the games.
        }
        return PosixFiles::openDirectory(supportDirectory);
    });
    for (const std::string& segment : {std::string("Tolvane"), folder, std::string("Games")}) {
        current = GameFiles::openDirectory(current.get(), segment, true);
    }
    return current.release();
}

void GameStore::markRoot(int rootFD) const {
    const std::string markerName = ".metadata_never_index";
    // An existing marker ends the call early, so the backup exclusion is set just on calls that
    // did not find one.
    if (const auto info = statusAt(rootFD, markerName); info && info->isRegular()) return;
    try {
        PosixFiles::createFileAt(rootFD, markerName, 0600);
    } catch (const std::system_error&) {
        // Another process made it a moment ago (EEXIST), or the folder takes no new file; the
        // marker only keeps desktop indexers out, and the next install tries again.
    }
    BackupExclusion::exclude(rootPath());
}

// The order matters to a sweep in another process: the lease is locked before the marker is
// written, so a new folder that hasMarker accepts is already held. When a step after the folder's
// creation throws, both descriptors are closed and removal is tried before the error reaches the
// caller.
std::shared_ptr<GameStore::Staging> GameStore::createStaging() {
    return withRoot([this](int root) -> std::shared_ptr<Staging> {
        markRoot(root);
        std::string id;
        // A UUID's text has 36 characters, 4 of them dashes; the 32 left are the length isCopyName
        // demands.
        for (char c : UUID::random().string()) {
            if (c != '-') id += c;
        }
        const std::string name = id + ".part";
        mapped(GameErrorCode::unsafePath, [&] { PosixFiles::makeDirectoryAt(root, name, 0700); });

        FileDescriptor directory;
        FileDescriptor lease;
        try {
            directory = mapped(GameErrorCode::unsafePath, [&] {
                FileDescriptor opened = PosixFiles::openDirectoryAt(root, name);
                // The mode given at creation is narrowed by the process's umask; setting it on the
                // descriptor makes it exactly 0700.
                PosixFiles::setMode(opened.get(), 0700);
                return opened;
            });
            lease = mapped(GameErrorCode::unsafePath, [&] {
                return PosixFiles::createFileAt(directory.get(), ".lease", 0600,
                                                PosixFiles::Access::readWrite);
            });
            const bool locked = mapped(GameErrorCode::unsafePath,
                                       [&] { return PosixFiles::tryLockExclusive(lease.get()); });
            // A lock held elsewhere comes back as false, not as an exception. EWOULDBLOCK has no
            // case of its own in the mapping, so the fallback applies.
            if (!locked) throw GameFiles::error(EWOULDBLOCK, GameErrorCode::unsafePath);
            const FileDescriptor owner = mapped(GameErrorCode::unsafePath, [&] {
                return PosixFiles::createFileAt(directory.get(), ".owner", 0600);
            });
            GameFiles::writeAll(
                owner.get(),
                std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
            const FileStatus info = mapped(GameErrorCode::unsafePath,
                                           [&] { return PosixFiles::status(directory.get()); });
            const int leaseFD = lease.get();
            const int directoryFD = directory.get();
            // Ownership moves once the object exists: if make_shared throws, both FileDescriptors
            // still own their numbers and the handler closes them.
            auto staging = std::make_shared<Staging>(id, leaseFD, directoryFD, identityOf(info));
            lease.release();
            directory.release();
            return staging;
        } catch (...) {
            directory.reset();
            lease.reset();
            try {
                removeTree(root, name, std::nullopt, std::nullopt);
            } catch (...) {
                // A failed cleanup is logged and not thrown, so the rethrow below still carries
                // the error that stopped the build.
                hostkit::Log::failure("game-store",
                                      "a staging folder could not be removed after a failed start",
                                      std::current_exception());
            }
            throw;
        }
    });
}

void GameStore::publish(const Staging& staging) {
    withRoot([&](int root) {
        const std::string from = staging.id + ".part";
        const auto info = statusAt(root, from);
        if (!info || !info->isDirectory() || identityOf(*info) != staging.identity) {
            throw unsafePath("the staging folder was replaced");
        }
        // An existing folder of the copy's name makes the rename fail.
        mapped(GameErrorCode::unsafePath,
               [&] { PosixFiles::renameNoReplaceAt(root, from, root, staging.id); });
        // The rename goes by name, so the folder could have been swapped after the check above;
        // looking up the new name shows whether the folder built for this Staging is the one now
        // published.
        if (const auto published = statusAt(root, staging.id);
            !published || identityOf(*published) != staging.identity) {
            throw unsafePath("the published folder is not the one that was built");
        }
        return 0;
    });
}

void GameStore::deleteCopy(const std::string& id, bool staging,
                           const std::optional<FileIdentity>& expected) {
    // Refused before withRoot, so a bad id neither creates the root nor is retried.
    if (!isCopyName(id)) throw unsafePath("not a game folder name");
    const std::string name = staging ? id + ".part" : id;
    withRoot([&](int root) {
        const std::optional<std::uint64_t> rootDevice = deviceOf(root);
        for (int attempt = 1; attempt <= deleteAttempts; ++attempt) {
            try {
                // A name that is already gone returns normally and counts as removed. A later
                // attempt goes on with what an earlier one left, since the identity check concerns
                // the folder and not its contents.
                removeTree(root, name, expected, rootDevice);
                return 0;
            } catch (...) {
                if (attempt == deleteAttempts) break;
                // The shift doubles the wait: 250 << 0 is 250 ms and 250 << 3 is 2000 ms, 3.75 s
                // in all. The fifth failure breaks out before waiting.
                sleeper->sleep(std::chrono::milliseconds(250 << (attempt - 1)), {});
            }
        }
        throw GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed");
    });
}

bool GameStore::isCopyName(std::string_view name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), Hex::isLowerDigit);
}

// Removes depth first. The opened folder is compared with the status read by name, and after that
// its entries are reached through the descriptor, so moving the folder can't turn the walk to
// another one. An empty expected or rootDevice skips its check.
void GameStore::removeTree(int parentFD, const std::string& name,
                           const std::optional<FileIdentity>& expected,
                           std::optional<std::uint64_t> rootDevice) {
    GameFiles::requireComponent(name);
    const auto before =
        mapped(GameErrorCode::cleanupFailed, [&] { return PosixFiles::statusAt(parentFD, name); });
    // Only a missing name means there is nothing to remove; a status that cannot be read
    // (no search permission, an I/O error) leaves the copy in place and must be reported.
    if (!before) return;
    if (!before->isDirectory()) {
        mapped(GameErrorCode::cleanupFailed, [&] { PosixFiles::removeFileAt(parentFD, name); });
        return;
    }
    FileDescriptor folder;
    try {
        folder = PosixFiles::openDirectoryAt(parentFD, name);
    } catch (const std::system_error& failure) {
        if (failure.code() == std::errc::no_such_file_or_directory) return;
        throw GameFiles::error(failure, GameErrorCode::cleanupFailed);
    }

    const auto info = statusOf(folder.get());
    if (!info || identityOf(*info) != identityOf(*before)) {
        throw unsafePath("a folder was replaced while it was being removed");
    }
    if (expected && identityOf(*info) != *expected)
        throw unsafePath("the folder is not the one that was checked");
    if (rootDevice && info->device != *rootDevice) {
        throw unsafePath("a mount point where a game folder is expected");
    }
    constexpr std::uint32_t ownerAll = 0700;
    // Listing needs read permission, unlinking needs write and search. A folder at 0500 gives 0500
    // & 0700 = 0500 and is widened; one at 0755 gives 0700 and is left alone.
    if ((info->permissions & ownerAll) != ownerAll) {
        try {
            PosixFiles::setMode(folder.get(), 0700);
        } catch (const std::system_error&) {
            // The removal below then fails on the first entry it may not unlink and reports it.
        }
    }

    for (const std::string& entry : GameFiles::list(folder.get())) {
        const auto child = statusAt(folder.get(), entry);
        // An entry that vanished is no loss; one whose status can't be read stays, and then
        // removeDirectoryAt below fails because the folder is not empty.
        if (!child) continue;
        if (child->isDirectory()) {
            if (child->device != info->device)
                throw unsafePath("a mount point inside the game folder");
            // The parent's device is passed down, so the child is tested again once opened, in
            // case something was mounted after the status above.
            removeTree(folder.get(), entry, std::nullopt, info->device);
        } else {
            mapped(GameErrorCode::cleanupFailed,
                   [&] { PosixFiles::removeFileAt(folder.get(), entry); });
        }
    }
    mapped(GameErrorCode::cleanupFailed, [&] { PosixFiles::removeDirectoryAt(parentFD, name); });
}

bool GameStore::hasMarker(int folderFD) {
    FileDescriptor fd;
    try {
        fd = PosixFiles::openExistingAt(folderFD, ".owner", PosixFiles::Access::read);
    } catch (const std::system_error&) {
        return false;
    }
    const auto info = statusOf(fd.get());
    // Comparing the size first refuses a longer file that merely starts with the marker.
    if (!info || !info->isRegular() || info->sizeBytes != static_cast<std::int64_t>(marker.size()))
        return false;
    std::uint8_t bytes[marker.size()];
    try {
        return PosixFiles::readFully(fd.get(), bytes) == sizeof bytes &&
               std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes) == marker;
    } catch (const std::system_error&) {
        return false;
    }
}

// The caller owns the returned number. Opening takes no lock; sweepStale tries that on the same
// descriptor.
int GameStore::openLease(int folderFD) {
    FileDescriptor fd = mapped(GameErrorCode::unsafePath, [&] {
        return PosixFiles::openExistingAt(folderFD, ".lease", PosixFiles::Access::readWrite);
    });
    const auto info = statusOf(fd.get());
    if (!info || !info->isRegular()) throw unsafePath("the lease is not a file");
    return fd.release();
}

// Goes on past trouble with a single entry: what can't be opened, recognised by its marker or
// locked is skipped uncounted, and a removal that throws adds to failed.
GameStore::SweepResult GameStore::sweepStale() {
    return withRoot([this](int root) {
        const std::optional<std::uint64_t> rootDevice = deviceOf(root);
        SweepResult result;
        for (const std::string& entry : GameFiles::list(root)) {
            std::string_view base = entry;
            // A staging name of 37 characters leaves 32 for isCopyName; a published name has no
            // ending to strip.
            if (base.size() > 5 && base.substr(base.size() - 5) == ".part") base.remove_suffix(5);
            if (!isCopyName(base)) continue;
            const auto info = statusAt(root, entry);
            if (!info || !info->isDirectory()) continue;
            try {
                GameFiles::requireComponent(entry);
            } catch (const GameError&) {
                continue;
            }
            FileDescriptor folder;
            try {
                folder = PosixFiles::openDirectoryAt(root, entry);
            } catch (const std::system_error&) {
                continue;
            }
            FileDescriptor lease;
            try {
                if (hasMarker(folder.get())) lease = FileDescriptor(openLease(folder.get()));
            } catch (const GameError&) {
                lease.reset();
            }
            bool locked = false;
            try {
                // An flock belongs to the open file and not to the process, so a copy that this
                // very process holds through a Staging is refused here too.
                locked = lease && PosixFiles::tryLockExclusive(lease.get());
            } catch (const std::system_error&) {
                // A lease that cannot be locked counts as held: the copy is kept for now.
            }
            const auto opened = locked ? statusOf(folder.get()) : std::nullopt;
            if (opened) {
                try {
                    // The identity comes from the folder whose lease was locked, so a different
                    // folder put under the name is refused. The lease stays open until the end of
                    // the loop body, which keeps the lock during the removal.
                    removeTree(root, entry, identityOf(*opened), rootDevice);
                    ++result.removed;
                } catch (...) {
                    ++result.failed;
                }
            }
        }
        return result;
    });
}

}  // namespace tolvane
