/*
 * Downloads the guide video into a staging file and, as a separate step, renames it to its final
 * name. The download method refuses bad or expired guides before it touches the disk, then lets
 * VerifiedTransfer fill the file and translates its failures into GuideDownloadError. A caller
 * passes the returned staging name to promote to keep the file or to discard to delete it. File
 * names and ownership checks are left to GuideFiles.
 */
#include "TolvaneCore/Guide/GuideDownloader.hpp"

#include <algorithm>

#include "HostKit/Crypto/Hex.hpp"
#include "TolvaneCore/Base/HostRules.hpp"
#include "TolvaneCore/Guide/GuideFiles.hpp"
#include "TolvaneCore/Transfer/VerifiedTransfer.hpp"

namespace tolvane {

const char* GuideDownloadError::what() const noexcept {
    switch (kind) {
        case Kind::refused:
            return "the storage refused the guide video";
        case Kind::notAllowed:
            return "the guide video may not be downloaded from there";
        case Kind::redirect:
            return "the storage tried to redirect the guide video";
        case Kind::sizeMismatch:
            return "the guide video's size is not the declared one";
        case Kind::hashMismatch:
            return "the guide video does not match its SHA-256";
        case Kind::network:
            return "the guide video transfer failed";
        case Kind::disk:
            return "the guide video could not be stored";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "guide download error";
}

namespace {

using Kind = GuideDownloadError::Kind;
using Reason = VerifiedTransferError::Reason;

// Reduces the transfer's reasons to the kinds a guide caller can act on. Whatever is not returned
// inside the switch ends as network.
GuideDownloadError guideError(const VerifiedTransferError& failure) {
    switch (failure.reason) {
        case Reason::encodedBody:
        case Reason::wrongLength:
        case Reason::oversize:
            return GuideDownloadError(Kind::sizeMismatch);
        case Reason::writeFailed:
            return GuideDownloadError(Kind::disk);
        case Reason::redirect:
            return GuideDownloadError(Kind::redirect);
        case Reason::refused:
            // Only these statuses become refused, which makes needsFreshAddress() true. A 500
            // leaves the switch and is reported as network, since a new address would not help
            // there.
            if (failure.status == 403 || failure.status == 404 || failure.status == 410)
                return GuideDownloadError::refused(failure.status);
            break;
        case Reason::hashMismatch:
            return GuideDownloadError(Kind::hashMismatch);
        case Reason::stalled:
        case Reason::notHTTP:
        case Reason::connection:
        case Reason::truncated:
            break;
    }
    return GuideDownloadError(Kind::network);
}

}  // namespace

// Two clocks are needed: now_ is compared with the guide's expiry in Unix time, while monotonic_
// is only passed on to the transfer.
GuideDownloader::GuideDownloader(UrlPolicy policy, double stallTimeoutSeconds, UnixMsClock now,
                                 SessionFactory sessionConfiguration, MonotonicClock monotonic)
    : policy_(std::move(policy)),
      stallTimeout_(stallTimeoutSeconds),
      now_(std::move(now)),
      sessionConfiguration_(std::move(sessionConfiguration)),
      monotonic_(std::move(monotonic)) {}

std::shared_ptr<HttpSession> GuideDownloader::defaultConfiguration() { return HttpSession::make(); }

std::optional<std::string> GuideDownloader::fileName(const OnboardingGuide& guide) {
    return GuideFiles::finalName(guide.sha256);
}

void GuideDownloader::removeAll(const std::filesystem::path& directory) noexcept {
    GuideFiles::removeAll(directory);
}

std::chrono::milliseconds GuideDownloader::watchdogPeriod(double stallTimeoutSeconds) {
    return VerifiedTransfer::watchdogPeriod(stallTimeoutSeconds);
}

std::string GuideDownloader::download(const OnboardingGuide& guide,
                                      const std::filesystem::path& directory, std::int64_t attempt,
                                      const Progress& progress, std::stop_token stop) const {
    // The transfer uses the address the policy returns, not the guide's own value.
    const auto url = policy_.allowedGuideDownload(guide.downloadURL.absoluteString());
    if (!url) throw GuideDownloadError(Kind::notAllowed);
    const auto staging = GuideFiles::stagingName(guide.sha256, attempt);
    // No staging name means a malformed hash or an attempt below 1. These checks come before the
    // expiry check, so a guide that can never be downloaded is not reported as needing a fresh
    // address.
    if (guide.bytes < 1 || guide.bytes > OnboardingGuide::maximumBytes || !staging) {
        throw GuideDownloadError(Kind::notAllowed);
    }
    // An expired address cannot work; ask for a fresh one before touching disk or network.
    if (now_() >= guide.downloadExpiresAtUnixMs) throw GuideDownloadError::refused(403);

    // The folder stays open throughout the transfer, so the clean-up unlinks in the folder where
    // the file was created even if the path has since come to mean another one.
    FileDescriptor folder;
    FileDescriptor file;
    // Separate from the next try block on purpose: if creation fails, the clean-up there does not
    // run and cannot delete a file that this call did not create.
    try {
        folder = GuideFiles::openDirectory(directory);
        file = GuideFiles::createExclusive(folder.get(), *staging);
    } catch (const GuideFiles::Error&) {
        throw GuideDownloadError(Kind::disk);
    }

    try {
        VerifiedTransfer::Digest published{};
        const auto decoded = Hex::decode(guide.sha256);
        // The digest must fill published exactly; a longer one would make std::copy write past its
        // end. For SHA-256, 64 hex digits give 32 bytes.
        if (!decoded || decoded->size() != published.size())
            throw GuideDownloadError(Kind::notAllowed);
        std::copy(decoded->begin(), decoded->end(), published.begin());

        VerifiedTransfer::Options options;
        options.stallTimeoutSeconds = stallTimeout_;
        options.progress = progress;
        // The factory is called once per download.
        options.session = sessionConfiguration_();
        options.monotonic = monotonic_;
        options.watchdogName = "guide-watchdog";
        try {
            // Only VerifiedTransferError is translated. Anything else, such as a cancellation,
            // passes to the outer handler and leaves with its own type.
            VerifiedTransfer::run(*url, guide.bytes, published, file.get(), options, stop);
        } catch (const VerifiedTransferError& failure) {
            throw guideError(failure);
        }
        // Closed before the name is handed out, so promote() works on a file this call no longer
        // has open.
        file.reset();
        return *staging;
    } catch (...) {
        file.reset();
        (void)GuideFiles::unlinkOwned(folder.get(), *staging);
        // Rethrows the exception that brought us here, so the caller sees the cause and not the
        // clean-up.
        throw;
    }
}

// Expects the name that download() returned for the same guide and directory. The final name
// depends only on the hash, so promoting the same video again replaces the earlier copy.
std::filesystem::path GuideDownloader::promote(const OnboardingGuide& guide,
                                               const std::string& stagingName,
                                               const std::filesystem::path& directory) {
    const auto finalName = GuideFiles::finalName(guide.sha256);
    if (!finalName) throw GuideDownloadError(Kind::disk);
    try {
        const FileDescriptor folder = GuideFiles::openDirectory(directory);
        GuideFiles::promote(folder.get(), stagingName, *finalName);
    } catch (const GuideFiles::Error&) {
        throw GuideDownloadError(Kind::disk);
    }
    return directory / *finalName;
}

// A name that is not of our form, or an entry that is not our own regular file, is left in place
// without a report.
void GuideDownloader::discard(const std::string& stagingName,
                              const std::filesystem::path& directory) noexcept {
    try {
        const FileDescriptor folder = GuideFiles::openDirectory(directory);
        (void)GuideFiles::unlinkOwned(folder.get(), stagingName);
    } catch (...) {
        // Nothing safe to delete in a folder that cannot be opened safely.
    }
}

}  // namespace tolvane
