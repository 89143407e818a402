/*
 * Turns a release entry into an unpacked application folder inside the staging folder. The archive
 * is created first, then filled by the verified download, closed, and reopened read-only for the
 * zip reader and extractor. The download and both header passes must succeed before anything is
 * unpacked. System errors from the file steps leave as GameError, while other exceptions pass
 * through unchanged.
 */
#include "TolvaneMacPlatform/Update/VerifiedUpdateArtifact.hpp"

#include <system_error>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"
#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"
#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

namespace tolvane {

namespace {

constexpr const char* archiveName = "download.zip";
constexpr const char* extractedName = "Extracted";

GameError fileError(const std::system_error& error) {
    return GameFiles::error(error.code().value(), GameErrorCode::unsafePath);
}

GameError invalidMetadata() {
    return GameError(GameErrorCode::invalidPackage, "the download metadata is not valid");
}

}  // namespace

std::filesystem::path VerifiedUpdateArtifact::extract(const RecorderRelease& release,
                                                      const UpdateSource& source,
                                                      const std::filesystem::path& staging,
                                                      std::stop_token stop) const {
    FileDescriptor stagingFD;
    FileDescriptor archiveFD;
    try {
        stagingFD = PosixFiles::openDirectory(staging);
        GameFiles::requireComponent(archiveName);
        // A failure here throws before the cleanup guard exists, so a file that already had this
        // name is not removed.
        archiveFD = PosixFiles::createFileAt(stagingFD.get(), archiveName, 0600);
    } catch (const std::system_error& error) {
        throw fileError(error);
    }
    // From here on "download.zip" exists and is removed however this ends.
    struct RemoveArchive {
        // Borrowed from stagingFD, which is declared earlier and is therefore closed only after
        // this destructor has used it.
        int dirFD;
        ~RemoveArchive() { PosixFiles::removeTreeAtQuietly(dirFD, archiveName); }
    } removeArchive{stagingFD.get()};

    // A size of 0 or a malformed digest ends here, before any traffic; the guard removes the still
    // empty archive.
    if (release.bytes < 1 || !RecorderRelease::isSHA256Hex(release.sha256)) throw invalidMetadata();
    const auto url = URL::parse(release.url);
    if (!url) throw invalidMetadata();

    VerifiedDownload::Options options;
    options.stallTimeout = stallTimeoutSeconds;
    options.session = session_;
    // The source is captured by value, so the callback does not depend on the caller's reference.
    options.allowsRedirect = [source](const URL& target, int followed) {
        return source.allowsArtifactRedirect(target, followed);
    };
    VerifiedDownload::run(*url, release.bytes, release.sha256, archiveFD.get(), options, stop);
    archiveFD.reset();
    // A stop request that arrives as the download finishes is caught here, before unpacking
    // starts.
    throwIfCancelled(stop);

    try {
        // Read back through a fresh read-only descriptor; the folder is
        // private and the name is opened without following a link.
        const FileDescriptor readFD = PosixFiles::openFileAt(stagingFD.get(), archiveName);
        const ZipLimits limits{};
        ZipPlan plan = ZipArchive::readCentralDirectory(readFD.get(), limits);
        ZipArchive::readLocalHeaders(readFD.get(), plan);
        const FileDescriptor extractedFD(
            GameFiles::openDirectory(stagingFD.get(), extractedName, true));
        // The extractor polls for cancellation through this callback, since it is not handed the
        // stop token itself.
        SafeZipExtractor::extract(readFD.get(), plan, limits, extractedFD.get(),
                                  [&stop] { return stop.stop_requested(); });
        // The reader guarantees exactly one application folder at the top.
        return staging / extractedName / plan.entries.front().segments().front();
    } catch (const std::system_error& error) {
        throw fileError(error);
    }
}

}  // namespace tolvane
