/*
 * Installs a newer release over the running application's bundle and lets the new version confirm
 * itself. A release is unpacked and verified in a private staging folder, copied beside the
 * application, recorded, and exchanged with the running bundle; a failed relaunch exchanges them
 * back where that is still possible. The next process finds the record that matches its own path,
 * version and folder identity, leaves a marker and removes the backup. The record must be written
 * before the exchange and the marker before the backup goes, because rollback and clean-up after a
 * crash decide from these and from the identities on disk.
 */
#include "TolvaneMacPlatform/Update/MacRecorderUpdateInstaller.hpp"

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/FileLock.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneCore/Base/RecorderVersion.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacPlatform/Update/AtomicUpdateBundleSwap.hpp"
#include "TolvaneMacPlatform/Update/LaunchServicesUpdateRelaunch.hpp"
#include "TolvaneMacPlatform/Update/RunningRecorderSignature.hpp"
#include "TolvaneMacPlatform/Update/VerifiedUpdateArtifact.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* activationName = "activation.json";
constexpr const char* markerName = "first-launch";
constexpr const char* extractedName = "Extracted";
constexpr std::string_view copyPrefix = ".tolvane-update-";
// The record is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t maximumActivationBytes = 64 * 1024;

[[noreturn]] void refuse() { throw UpdateInstallError(UpdateInstallError::Code::failed); }

// Removes `path` with everything in it, never following a link, ignoring
// failures: for clean-up on the way out of a failed step.
void removeQuietly(const fs::path& path) noexcept {
    // Destructors call this, possibly while another exception is on its way, and the function is
    // noexcept: anything that escaped here would end the process.
    try {
        const FileDescriptor parent = PosixFiles::openDirectory(path.parent_path());
        PosixFiles::removeTreeAtQuietly(parent.get(), path.filename().string());
    } catch (...) {
        // Clean-up on the way out of a failed step: that step's own error is what the caller hears.
    }
}

// Removes `path` when armed at destruction.
struct RemovalGuard {
    fs::path path;
    // Set to false once the folder has to outlive the scope.
    bool armed = true;
    ~RemovalGuard() {
        if (armed) removeQuietly(path);
    }
};

JSONValue identityJSON(const DirectoryIdentity& identity) {
    // An inode beyond the signed range is stored as a negative number and regains its value when
    // identityFrom casts it back: 2^64 - 1 is written as -1 and read as 2^64 - 1.
    return JSONValue::Object{{"device", static_cast<std::int64_t>(identity.device)},
                             {"inode", static_cast<std::int64_t>(identity.inode)}};
}

// Both numbers or nothing: half an identity could never be compared with a folder in a meaningful
// way.
std::optional<DirectoryIdentity> identityFrom(const std::optional<JSONValue>& value) {
    if (!value) return std::nullopt;
    const auto device = (*value)["device"];
    const auto inode = (*value)["inode"];
    const auto deviceNumber = device ? device->int64Value() : std::nullopt;
    const auto inodeNumber = inode ? inode->int64Value() : std::nullopt;
    if (!deviceNumber || !inodeNumber) return std::nullopt;
    return DirectoryIdentity{static_cast<std::int32_t>(*deviceNumber),
                             static_cast<std::uint64_t>(*inodeNumber)};
}

std::string encode(const MacRecorderUpdateInstaller::Activation& record) {
    return JSONValue(JSONValue::Object{{"destination", record.destination},
                                       {"version", record.version},
                                       {"previous", identityJSON(record.previous)},
                                       {"installed", identityJSON(record.installed)}})
        .encoded();
}

// A missing file, an oversized one, broken JSON and an absent field all give the same empty
// result. A caller that must tell "no record" from "unreadable record" has to look for the file
// itself, as sweepAbandoned does.
std::optional<MacRecorderUpdateInstaller::Activation> readActivation(const fs::path& stage) {
    try {
        const FileDescriptor folder = PosixFiles::openDirectory(stage);
        const FileDescriptor file = PosixFiles::openFileAt(folder.get(), activationName);
        const std::string bytes = PosixFiles::readAll(file.get());
        if (bytes.size() > maximumActivationBytes) return std::nullopt;
        const JSONValue document = JSONValue::parse(bytes);
        const auto destination = document["destination"];
        const auto version = document["version"];
        const auto previous = identityFrom(document["previous"]);
        const auto installed = identityFrom(document["installed"]);
        if (!destination || !destination->stringValue() || !version || !version->stringValue() ||
            !previous || !installed) {
            return std::nullopt;
        }
        return MacRecorderUpdateInstaller::Activation{
            *destination->stringValue(), *version->stringValue(), *previous, *installed};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Opens the folder at `path`, never through a link at its own name; refuses
// when it cannot.
FileDescriptor openFolder(const fs::path& path) {
    try {
        const FileDescriptor parent = PosixFiles::openDirectory(path.parent_path());
        return PosixFiles::openDirectoryAt(parent.get(), path.filename().string());
    } catch (const std::system_error&) {
        refuse();
    }
}

// Copies the entry `fromName` below `fromDir` (the folder at `fromFolder`) to
// `toName` below `toDir` (at `toFolder`), folders with everything in them,
// links as links. Files and folders keep
// their permission bits but never a set-user-ID, set-group-ID or sticky bit,
// whatever the unpacked release carried; anything else than a file, a
// folder or a link is refused.
void copyEntry(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
               const fs::path& fromFolder, const fs::path& toFolder) {
    // Keeps only the nine permission bits: 04755 becomes 0755 and 01777 becomes 0777.
    constexpr std::uint32_t plainBits = 0777;
    const auto status = PosixFiles::statusAt(fromDir, fromName);
    if (!status) refuse();
    const auto mode = static_cast<mode_t>(status->permissions & plainBits);
    switch (status->kind) {
        case FileStatus::Kind::directory: {
            // Created writable for the owner whatever the source's mode is, so that it can be
            // filled.
            PosixFiles::makeDirectoryAt(toDir, toName, 0700);
            const FileDescriptor from = PosixFiles::openDirectoryAt(fromDir, fromName);
            const FileDescriptor to = PosixFiles::openDirectoryAt(toDir, toName);
            for (const auto& child : PosixFiles::list(from.get())) {
                copyEntry(from.get(), child, to.get(), child, fromFolder / fromName,
                          toFolder / toName);
            }
            // Set only after the children are in place: a source folder of mode 0555 would
            // otherwise block the creation of its own contents.
            PosixFiles::setMode(to.get(), mode);
            return;
        }
        case FileStatus::Kind::regular: {
            const FileDescriptor from = PosixFiles::openFileAt(fromDir, fromName);
            const FileDescriptor to = PosixFiles::createFileAt(toDir, toName, 0600);
            std::vector<std::uint8_t> buffer(1024 * 1024);
            for (;;) {
                // A read that does not fill the buffer is taken as the end of the file. A file of
                // exactly 2 MiB therefore takes two full rounds and a third that gets 0 bytes.
                const std::size_t got = PosixFiles::readFully(from.get(), buffer);
                PosixFiles::writeAll(to.get(), std::span(buffer.data(), got));
                if (got < buffer.size()) break;
            }
            PosixFiles::setMode(to.get(), mode);
            return;
        }
        case FileStatus::Kind::symbolicLink:
            // The link's text is copied as it stands and its target is not opened, so a relative
            // link within the bundle leads to the matching place within the copy. This case is
            // what the two folder paths are passed along for.
            fs::create_symlink(fs::read_symlink(fromFolder / fromName), toFolder / toName);
            return;
        case FileStatus::Kind::other:
            refuse();
    }
}

// Tries the lock once and refuses instead of waiting when another holder has it. The lock object
// lives until the body has returned or thrown.
template <class Body>
auto withLock(const fs::path& lockFile, Body&& body) {
    const auto lock = hostkit::FileLock::tryAcquire(lockFile);
    if (!lock) refuse();
    return body();
}

}  // namespace

MacRecorderUpdateInstaller::MacRecorderUpdateInstaller(Parts parts) : parts_(std::move(parts)) {
    // The lock's name, the copy folder and the record's destination all derive from this path, so
    // it is resolved once here; otherwise two processes started through different links would not
    // agree on them. A path that cannot be resolved stays as given.
    std::error_code error;
    if (auto resolved = fs::canonical(parts_.runningApp, error); !error) {
        parts_.runningApp = std::move(resolved);
    }
    // Works on the text alone, turning a/./b/../c into a/c, so the root need not exist yet.
    parts_.root = parts_.root.lexically_normal();
    // Stands for the bundle this process was started from, so the object should be built early.
    // Later checks compare the folder at the path with it and so notice a bundle replaced in the
    // meantime. Without an identity, install refuses and acknowledgeFirstLaunch returns false.
    runningIdentity_ = DirectoryIdentity::at(parts_.runningApp);
}

std::unique_ptr<MacRecorderUpdateInstaller> MacRecorderUpdateInstaller::forBundle(
    const fs::path& bundle, std::vector<std::string> relaunchArguments,
    const std::optional<fs::path>& updatesRoot) {
    Parts parts;
    parts.runningApp = bundle;
    // A missing key leaves its field empty and is not an error here; install refuses later.
    if (const auto strings = hostkit::readInfoPlistStrings(bundle.string())) {
        if (strings->contains("CFBundleIdentifier"))
            parts.bundleID = strings->at("CFBundleIdentifier");
        if (strings->contains("CFBundleShortVersionString")) {
            parts.version = strings->at("CFBundleShortVersionString");
        }
    }
    parts.root = MacPaths(parts.bundleID).sessions().parent_path() / "Updates";
    if (BuildMetadata::isDev(parts.bundleID) && updatesRoot) parts.root = *updatesRoot;
    std::error_code error;
    const fs::path resolved = fs::canonical(bundle, error);
    parts.artifact = std::make_shared<VerifiedUpdateArtifact>();
    parts.signature = std::make_shared<RunningRecorderSignature>(error ? bundle : resolved);
    parts.swapper = std::make_shared<AtomicUpdateBundleSwap>();
    // The launcher shares the check that verify uses, so the bundle is judged by the same rule
    // before the exchange and before the start.
    parts.launcher = std::make_shared<LaunchServicesUpdateRelaunch>(parts.signature);
    parts.arguments = std::move(relaunchArguments);
    return std::make_unique<MacRecorderUpdateInstaller>(std::move(parts));
}

// A path holds slashes and may be longer than a file name can be; its digest always gives 64 hex
// digits, so the name has 69 characters with the suffix.
fs::path MacRecorderUpdateInstaller::lockFile() const {
    // Every process of the application at this path, old version or new,
    // shares the lock; applications at other paths do not.
    return parts_.root / (Hex::lower(SHA256::digest(parts_.runningApp.string())) + ".lock");
}

// Placed beside the application because an exchange cannot span two volumes. For
// /Applications/App.app and id X this is /Applications/.tolvane-update-X. The id is also the
// staging folder's name, which is how the sweep finds the copy that belongs to it.
fs::path MacRecorderUpdateInstaller::copyFolder(const std::string& id) const {
    return parts_.runningApp.parent_path() / (std::string(copyPrefix) + id);
}

void MacRecorderUpdateInstaller::verify(int bundleFD, const std::string& version) const {
    // The signature first: nothing of a bundle is read before it is known to
    // be ours.
    parts_.signature->verify(bundleFD);
    const auto strings = hostkit::readInfoPlistStringsAt(bundleFD);
    if (!strings || !strings->contains("CFBundleIdentifier") ||
        !strings->contains("CFBundleShortVersionString")) {
        refuse();
    }
    // The identifier must be set by now, which install ensures at its start. A valid signature
    // does not say which release it covers, so the version has to equal the requested one exactly.
    if (strings->at("CFBundleIdentifier") != *parts_.bundleID ||
        strings->at("CFBundleShortVersionString") != version) {
        refuse();
    }
}

void MacRecorderUpdateInstaller::install(const RecorderRelease& release, const UpdateSource& source,
                                         const std::function<void()>& onRestart,
                                         std::stop_token stop) {
    // Later steps dereference these three without asking again.
    if (!parts_.bundleID || !parts_.version || !runningIdentity_) refuse();
    if (parts_.runningApp.extension() != ".app") refuse();
    if (!source.isAllowed(parts_.bundleID) || !release.isValid(source)) refuse();
    if (!RecorderVersion::isNewer(*parts_.version, release.version)) refuse();
    // Asked before the release is extracted, so that an application that cannot be replaced is
    // reported early. The answer may be outdated once that work is done, which is why activate
    // asks again.
    parts_.swapper->preflight(parts_.runningApp);
    if (DirectoryIdentity::at(parts_.runningApp) != runningIdentity_) refuse();
    PosixFiles::makeDirectories(parts_.root, 0700);
    // The root may have existed before, so its state is checked and not assumed from the mode
    // asked for above.
    if (!PrivatePlaces::isPrivateDirectory(parts_.root)) refuse();

    const std::string id = UUID::random().string();
    const fs::path stage = parts_.root / id;
    if (PrivatePlaces::makeDirectory(stage, 0700) != 0) refuse();
    // From here until it is disarmed, each exit by an exception takes the staging folder along.
    RemovalGuard stagingGuard{stage};
    // Held while this install runs: a staging folder nobody holds belongs to
    // an install that ended without cleaning up, which the next start sweeps.
    const FileDescriptor stageLock = openFolder(stage);
    if (!PosixFiles::tryLockExclusive(stageLock.get())) refuse();

    const fs::path bundle = parts_.artifact->extract(release, source, stage, stop);
    throwIfCancelled(stop);
    // The bundle has to lie directly in "Extracted", since activate later removes that folder by
    // name to get rid of the unpacked release.
    if (bundle.parent_path() != stage / extractedName || !DirectoryIdentity::at(bundle)) refuse();
    // The temporary descriptor stays open until the whole statement ends, so it is valid
    // throughout the check.
    verify(openFolder(bundle).get(), release.version);

    // The lock covers the activation but not the long extraction. It must be free again before the
    // relaunch: the new version takes the same lock to acknowledge itself, and an attempt that
    // finds it held is refused and not queued.
    const Activation activation =
        withLock(lockFile(), [&] { return activate(bundle, id, stage, release.version, stop); });
    // The staging folder now carries the record the new version looks for.
    stagingGuard.armed = false;
    if (onRestart) onRestart();

    try {
        // On success the staging folder and the backup stay behind on purpose; the new version
        // needs both to recognise and finish the update.
        parts_.launcher->relaunch(parts_.runningApp, *parts_.bundleID, parts_.arguments);
        return;
    } catch (...) {
        // The launcher's own error is not what the caller needs to know.
    }
    // Stays like this unless the rollback reports otherwise. The lock is taken again because the
    // new version may be acknowledging itself at this moment; if it holds the lock, nothing is
    // exchanged or removed and the install reports failure.
    Rollback outcome = Rollback::notRolledBack;
    try {
        outcome =
            withLock(lockFile(), [&] { return recoverFailedRelaunch(activation, id, stage); });
    } catch (...) {
        refuse();
    }
    // The launcher reported an error, yet the new version has left its marker, so the update did
    // succeed.
    if (outcome == Rollback::alreadyLaunched) return;
    // Only a completed rollback makes the record useless. If the bundles could not be exchanged
    // back, the staging folder stays, so that a later launch can still match its record.
    if (outcome == Rollback::rolledBack) stagingGuard.armed = true;
    refuse();
}

MacRecorderUpdateInstaller::Activation MacRecorderUpdateInstaller::activate(
    const fs::path& bundle, const std::string& id, const fs::path& stage,
    const std::string& version, std::stop_token stop) {
    // Repeated under the lock, since the extraction took time and another install may have
    // finished meanwhile.
    parts_.swapper->preflight(parts_.runningApp);
    if (DirectoryIdentity::at(parts_.runningApp) != runningIdentity_) refuse();
    const fs::path copies = copyFolder(id);
    const fs::path target = copies / parts_.runningApp.filename();
    // A folder that cannot be created beside the application means the exchange would not be
    // permitted either, hence the same answer as from the swapper.
    if (const int error = PrivatePlaces::makeDirectory(copies, 0700); error != 0) {
        if (error == EACCES || error == EPERM || error == EROFS) {
            throw UpdateInstallError(UpdateInstallError::Code::moveToApplications);
        }
        refuse();
    }
    // Until the exchange this folder holds nothing but the new copy, so any failure may remove it.
    RemovalGuard copyGuard{copies};

    // The copy folder is opened once; the copy is made, checked and exchanged
    // through it, so a folder put at its name meanwhile is never used.
    const FileDescriptor copiesFD = openFolder(copies);
    const std::string name = target.filename().string();
    {
        const FileDescriptor from = openFolder(bundle.parent_path());
        copyEntry(from.get(), bundle.filename().string(), copiesFD.get(), name,
                  bundle.parent_path(), copies);
    }
    FileDescriptor targetFD;
    try {
        targetFD = PosixFiles::openDirectoryAt(copiesFD.get(), name);
    } catch (const std::system_error&) {
        refuse();
    }
    // Taken from the open descriptor, so it describes the copy just made and not whatever the name
    // may lead to later.
    const auto installed = DirectoryIdentity::of(targetFD.get());
    if (!installed) refuse();

    // An exchange moves names, not folders, so one record tells both states apart. With previous
    // as inode 100 and installed as 200, the application's path shows 100 and the copy 200 before
    // the exchange, and 200 and 100 after it.
    const Activation record{parts_.runningApp.string(), version, *runningIdentity_, *installed};
    // Written before the exchange: a crash in between leaves a record that the sweep recognises as
    // never exchanged, while an exchange without a record would leave a backup that looks like an
    // unused copy.
    AtomicFile::write(stage / activationName, encode(record));
    {
        const FileDescriptor stageFD = PosixFiles::openDirectory(stage);
        PosixFiles::removeTreeAt(stageFD.get(), extractedName);
    }
    // Checked as late as can be, through the descriptor of the very folder
    // that is exchanged.
    verify(targetFD.get(), version);
    // The last point at which an install can be cancelled.
    throwIfCancelled(stop);
    if (parts_.beforeExchange) parts_.beforeExchange(target);
    // Copying and checking took time. If the application has been replaced since, the exchange
    // would keep a different bundle as backup than the one recorded as previous.
    if (DirectoryIdentity::at(parts_.runningApp) != runningIdentity_) refuse();
    if (DirectoryIdentity::at(copiesFD.get(), name) != installed) refuse();
    parts_.swapper->swap(parts_.runningApp, target, *installed);
    // The folder now holds the previous bundle, the only way back, and must survive this scope.
    // Had swap thrown, the guard would still remove the copy.
    copyGuard.armed = false;
    return record;
}

MacRecorderUpdateInstaller::Rollback MacRecorderUpdateInstaller::recoverFailedRelaunch(
    const Activation& activation, const std::string& id, const fs::path& stage) {
    // Comes first: once the new version has left its marker it may already have removed the
    // backup, and the update must stand.
    if (PrivatePlaces::isEmptyRegularFile(stage / markerName)) return Rollback::alreadyLaunched;
    const fs::path copies = copyFolder(id);
    const fs::path backup = copies / parts_.runningApp.filename();
    // The backup must still be the old bundle and the application's path must still show the new
    // one. In any other state an exchange could put an unknown bundle in the application's place.
    if (!PrivatePlaces::isPrivateDirectory(copies) ||
        DirectoryIdentity::at(backup) != activation.previous ||
        DirectoryIdentity::at(parts_.runningApp) != activation.installed) {
        return Rollback::notRolledBack;
    }
    parts_.swapper->swap(parts_.runningApp, backup, activation.previous);
    // After exchanging back, the folder holds the new bundle, hence the installed identity here.
    // The outcome does not depend on whether this removal succeeds.
    removeBackup(id, activation.installed);
    return Rollback::rolledBack;
}

// Removes the copy folder of an install if it holds the expected bundle and nothing else. Despite
// the name this may be either bundle: the previous one after a confirmed launch, the new one after
// a rollback or an exchange that never happened.
bool MacRecorderUpdateInstaller::removeBackup(const std::string& id,
                                              const DirectoryIdentity& expected) const {
    const fs::path copies = copyFolder(id);
    const fs::path backup = copies / parts_.runningApp.filename();
    if (!PrivatePlaces::isPrivateDirectory(copies) || DirectoryIdentity::at(backup) != expected) {
        return false;
    }
    try {
        std::size_t entries = 0;
        // Hidden files count too, so a single .DS_Store beside the bundle keeps the whole folder.
        for (const auto& entry : fs::directory_iterator(copies)) {
            ++entries;
            if (entry.path().filename() != parts_.runningApp.filename()) return false;
        }
        if (entries != 1) return false;
        const FileDescriptor parent = PosixFiles::openDirectory(copies.parent_path());
        PosixFiles::removeTreeAt(parent.get(), copies.filename().string());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Runs with the update lock held by acknowledgeFirstLaunch. An install takes its staging lock
// first and the update lock second, the reverse of the order here; as neither side waits for a
// lock, they cannot block each other.
void MacRecorderUpdateInstaller::sweepAbandoned() const {
    std::vector<std::string> names;
    try {
        // The names are collected before anything is removed, so the removals do not disturb the
        // listing.
        names = PosixFiles::list(PosixFiles::openDirectory(parts_.root).get());
    } catch (const std::exception&) {
        return;
    }
    for (const std::string& name : names) {
        const auto uuid = UUID::parse(name);
        // Only names spelled exactly as install writes them count; one that parses but is written
        // differently, such as in upper case, is left alone.
        if (!uuid || uuid->string() != name) continue;
        const fs::path stage = parts_.root / name;
        if (!PrivatePlaces::isPrivateDirectory(stage)) continue;
        try {
            const FileDescriptor stageFD = openFolder(stage);
            // An install that still runs holds its staging folder.
            if (!PosixFiles::tryLockExclusive(stageFD.get())) continue;
            const fs::path copies = copyFolder(name);
            const fs::path copy = copies / parts_.runningApp.filename();
            const auto record = readActivation(stage);
            // Asked separately from reading it: a record that exists but cannot be read must not
            // pass for a missing one, because the exchange may have taken place and the copy may
            // be the backup.
            const bool hasRecord = PosixFiles::statusAt(stageFD.get(), activationName).has_value();
            if (!hasRecord) {
                // The exchange comes only after the record: a copy folder
                // of an install without one holds the new copy, never a
                // backup.
                if (PrivatePlaces::isPrivateDirectory(copies)) removeQuietly(copies);
                removeQuietly(stage);
            } else if (record && record->destination == parts_.runningApp.string() &&
                       DirectoryIdentity::at(parts_.runningApp) == record->previous &&
                       DirectoryIdentity::at(copy) == record->installed) {
                // Recorded but never exchanged, or exchanged back: the copy
                // is the new bundle, which nothing will use.
                if (removeBackup(name, record->installed)) removeQuietly(stage);
            } else {
                // Left are an unreadable record, one for an application at another path, and an
                // exchange that was carried out. Only the unpacked release can go; the record and
                // a possible backup stay for the launch that matches them.
                PosixFiles::removeTreeAtQuietly(stageFD.get(), extractedName);
            }
        } catch (...) {
        }
    }
}

bool MacRecorderUpdateInstaller::acknowledgeFirstLaunch() const {
    if (!runningIdentity_ || !parts_.version || !PrivatePlaces::isPrivateDirectory(parts_.root)) {
        return false;
    }
    try {
        return withLock(lockFile(), [&] {
            // Goes first, but keeps the staging folder of an exchanged update, so the search below
            // still finds its record.
            sweepAbandoned();
            for (const auto& entry : fs::directory_iterator(parts_.root)) {
                const std::string name = entry.path().filename().string();
                const auto uuid = UUID::parse(name);
                if (!uuid || uuid->string() != name) continue;
                const fs::path stage = parts_.root / name;
                if (!PrivatePlaces::isPrivateDirectory(stage)) continue;
                const auto record = readActivation(stage);
                if (!record) continue;
                // A match on the identity shows that the exchange took place: the folder recorded
                // as the copy is the one this process found at the application's path.
                if (record->destination != parts_.runningApp.string() ||
                    record->version != *parts_.version || record->installed != *runningIdentity_) {
                    continue;
                }
                // Another update may have replaced the bundle since this process started; then
                // this record is no longer its business.
                if (DirectoryIdentity::at(parts_.runningApp) != runningIdentity_) continue;
                // The marker has to exist before the backup goes, since it is what stops
                // recoverFailedRelaunch from exchanging back. If it cannot be written, the backup
                // is kept and the next launch tries again.
                if (!PrivatePlaces::isEmptyRegularFile(stage / markerName)) {
                    try {
                        AtomicFile::write(stage / markerName, std::string_view{});
                    } catch (const std::exception&) {
                        return false;
                    }
                }
                // True only if the backup was removed now. A later launch finds the marker but no
                // backup and gets false; if the removal failed, it is tried again then.
                return removeBackup(name, record->previous);
            }
            return false;
        });
    } catch (...) {
        // A lock held by another process ends up here as well, so the launch goes on unconfirmed
        // and a later one can confirm it.
        return false;
    }
}

}  // namespace tolvane
