/*
 * Maps clip folders to descriptors and moves manifests in and out of them. A caller's path is
 * reduced by clipName to a checked folder name, and openClip opens that name relative to a freshly
 * opened root, so manifest and writeManifest share one way in. newClip prepares the root and makes
 * an empty folder; the clip shows up in clips() once writeManifest has put a readable manifest
 * there. Reading turns the failures it catches into "nothing", while making and writing turn them
 * into FileError.
 */
#include "TolvaneMacCore/Recording/RecordingStore.hpp"

#include <algorithm>
#include <system_error>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/FileDescriptor.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneMacCore/Base/FileError.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacCore/Recording/RecordFiles.hpp"

namespace tolvane {

namespace {

// Resolves links in the parent but leaves the last component as written, so a link in the root's
// own place still reaches the walk and is refused there. With /a/link leading to /b,
// "/a/link/Sessions/" becomes "/b/Sessions".
std::filesystem::path resolved(const std::filesystem::path& root) {
    std::filesystem::path normal = std::filesystem::absolute(root).lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();  // drop a trailing separator
    }
    if (normal == normal.root_path()) return normal;
    std::error_code error;
    // weakly_canonical accepts a tail that does not exist yet, so the folders above the root need
    // not have been made.
    const std::filesystem::path parent =
        std::filesystem::weakly_canonical(normal.parent_path(), error);
    if (error) return normal;  // the walk will refuse whatever is wrong with it
    return parent / normal.filename();
}

// The folder `directory` when it is a session folder straight below the root.
std::optional<std::string> clipName(const std::filesystem::path& privateRoot,
                                    const std::filesystem::path& directory) {
    // The comparison is purely lexical and uses the resolved root. A path spelled through an
    // unresolved link does not match, so callers should pass directories as newClip and clips
    // return them.
    std::filesystem::path normal = directory.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    if (normal.parent_path() != privateRoot) return std::nullopt;
    const std::string name = normal.filename().string();
    if (!RecordingStore::isSessionFolderName(name)) return std::nullopt;
    return name;
}

// A foreign path and a failed open both give an empty descriptor, which callers must test before
// using get().
FileDescriptor openClip(const std::filesystem::path& privateRoot,
                        const std::filesystem::path& directory) {
    const auto name = clipName(privateRoot, directory);
    if (!name) return FileDescriptor();
    try {
        FileDescriptor rootFD = RecordFiles::openPath(privateRoot, false);
        return PosixFiles::openDirectoryAt(rootFD.get(), *name);
    } catch (const std::system_error&) {
        return FileDescriptor();
    }
}

std::optional<SessionManifest> loadManifest(int folderFD) {
    const auto bytes = RecordFiles::read(folderFD, std::string(RecordingStore::manifestName));
    if (!bytes) return std::nullopt;
    return SessionManifest::fromBytes(*bytes);
}

}  // namespace

// privateRoot_ is computed from the member root, not from the moved-from parameter, which relies
// on root being declared before it.
RecordingStore::RecordingStore(std::filesystem::path rootFolder)
    : root(std::move(rootFolder)), privateRoot_(resolved(root)) {}

std::filesystem::path RecordingStore::defaultRoot(
    const std::optional<std::string>& bundleId,
    const std::optional<std::filesystem::path>& applicationSupport) {
    return MacPaths(bundleId, applicationSupport).sessions();
}

// Neither a slash nor a dot passes, so an accepted name is one path component and cannot lead out
// of the root.
bool RecordingStore::isSessionFolderName(std::string_view name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), Hex::isLowerDigit);
}

// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef": 32 digits
// plus four hyphens make the 36 reserved characters.
std::optional<std::string> RecordingStore::wireID(std::string_view name) {
    if (!isSessionFolderName(name)) return std::nullopt;
    std::string id;
    id.reserve(36);
    id.append(name.substr(0, 8)).append("-").append(name.substr(8, 4)).append("-");
    id.append(name.substr(12, 4)).append("-").append(name.substr(16, 4)).append("-");
    id.append(name.substr(20, 12));
    return id;
}

// Only the success of the walk matters; the descriptor it yields is dropped at once.
void RecordingStore::validateRoot(bool create) const {
    try {
        RecordFiles::openPath(privateRoot_, create);
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteNoPermission);
    }
}

// The clip's folder is made last, so a failure while preparing the root leaves no empty clip
// folder behind. The returned recordingURL is just a path; no recording is created here.
RecordingStore::NewClip RecordingStore::newClip(const UUID& id) const {
    // Without its hyphens the id must satisfy isSessionFolderName, lower case included, or the
    // other methods would not accept the folder.
    std::string name = id.string();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());

    FileDescriptor rootFD;
    try {
        rootFD = RecordFiles::openPath(privateRoot_, true);
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteNoPermission);
    }
    // An existing root made by someone else's umask becomes private here.
    try {
        PosixFiles::setMode(rootFD.get(), 0700);
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteNoPermission);
    }
    BackupExclusion::excludeDirectory(rootFD.get());
    try {
        // Non-blocking so a FIFO in the marker's place fails instead of waiting
        // for a reader; no-follow so a link there fails with ELOOP.
        PosixFiles::openOrCreateFileAt(rootFD.get(), std::string(neverIndexName), 0600);
        PosixFiles::makeDirectoryAt(rootFD.get(), name, 0700);
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteNoPermission);
    }
    const std::filesystem::path directory = privateRoot_ / name;
    return NewClip{name, directory, directory / std::string(recordingName)};
}

// Writes a temporary file in the clip's own folder and renames it over the manifest, so a reader
// sees either the old content or the new.
void RecordingStore::writeManifest(const SessionManifest& manifest,
                                   const std::filesystem::path& directory) const {
    const std::string bytes = manifest.json().encoded(true);
    FileDescriptor folder = openClip(privateRoot_, directory);
    if (!folder) throw FileError(FileErrorCode::fileWriteUnknown);

    // The name differs from manifestName, so a temporary left by a crash is not read as the
    // manifest.
    const std::string temporary = UUID::random().uppercaseString();
    FileDescriptor file;
    try {
        file = PosixFiles::createFileAt(folder.get(), temporary, 0600);
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteUnknown);
    }
    // Removes the temporary on every way out from here on. After a successful rename the name is
    // gone, and a failing removal is swallowed because an exception leaving a destructor would end
    // the program. It borrows the folder's descriptor and the name, so both must be declared
    // before it.
    struct Cleanup {
        int folderFD;
        const std::string& name;
        ~Cleanup() {
            try {
                PosixFiles::removeFileAt(folderFD, name);
            } catch (const std::system_error&) {
            }
        }
    } cleanup{folder.get(), temporary};

    // Outside the try blocks: an exception from here reaches the caller untranslated.
    PosixFiles::writeAll(file.get(), std::string_view(bytes));
    // On the stable medium before the rename, so a power cut leaves either
    // the old manifest or the whole new one, never an empty file.
    try {
        PosixFiles::syncFile(file.get());
        file.reset();
        PosixFiles::renameAt(folder.get(), temporary, folder.get(), std::string(manifestName));
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteUnknown);
    }
}

std::optional<SessionManifest> RecordingStore::manifest(
    const std::filesystem::path& directory) const {
    FileDescriptor folder = openClip(privateRoot_, directory);
    if (!folder) return std::nullopt;
    return loadManifest(folder.get());
}

// A root that cannot be opened or listed gives an empty list, just like a root without clips.
// Folders without a usable manifest are skipped one by one and do not stop the scan.
std::vector<RecordingStore::Clip> RecordingStore::clips() const {
    std::vector<Clip> found;
    FileDescriptor rootFD;
    try {
        rootFD = RecordFiles::openPath(privateRoot_, false);
    } catch (const std::system_error&) {
        return found;
    }
    std::vector<std::string> names;
    try {
        names = RecordFiles::list(rootFD.get());
    } catch (const std::system_error&) {
        return found;
    }
    for (const std::string& name : names) {
        if (!isSessionFolderName(name)) continue;
        FileDescriptor folder;
        try {
            folder = PosixFiles::openDirectoryAt(rootFD.get(), name);
        } catch (const std::system_error&) {
            continue;  // a file, a link or gone
        }
        if (auto manifest = loadManifest(folder.get())) {
            // Built from privateRoot_, so the directory can be handed straight back to manifest or
            // writeManifest.
            found.push_back(Clip{privateRoot_ / name, std::move(*manifest)});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Clip& a, const Clip& b) {
        return a.manifest.startedAtUnixMs < b.manifest.startedAtUnixMs;
    });
    return found;
}

// Judges by the stored status alone. A clip being recorded right now looks the same as one cut
// short by a crash, so the caller has to tell them apart.
std::vector<std::filesystem::path> RecordingStore::unfinishedClips() const {
    std::vector<std::filesystem::path> folders;
    for (const Clip& clip : clips()) {
        if (clip.manifest.status == "recording") folders.push_back(clip.directory);
    }
    return folders;
}

}  // namespace tolvane
