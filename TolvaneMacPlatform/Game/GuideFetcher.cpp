/*
 * Downloads an onboarding guide video into a staging file and clears away folders left by
 * processes that have ended. fetch calls download, which checks the address and metadata, creates
 * the file and hands the transfer to VerifiedDownload; a refusal that points to a stale address
 * earns one retry with a refreshed guide. The result is a staging name and not yet a finished
 * file: the caller passes it to promote, with the guide that fetch returned, or to discard.
 */
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"

#include <chrono>
#include <limits>

#include "HostKit/Files/EntryStatus.hpp"
#include "HostKit/Log/Log.hpp"
#include "HostKit/Paths/StandardPaths.hpp"
#include "HostKit/Text/CLocaleNumber.hpp"
#include "HostKit/Workspace/ProcessProbe.hpp"
#include "TolvaneCore/Guide/GuideDownloader.hpp"
#include "TolvaneCore/Guide/GuideFiles.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

namespace tolvane {

namespace {

// An optional sign, then base-10 digits, within the 32-bit range.
std::optional<std::int32_t> processNumber(std::string_view text) {
    const std::optional<std::int64_t> value = CLocaleNumber::integer(text);
    // Tested before the cast, which would turn 2147483648 into a negative number.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

}  // namespace

std::int64_t GuideFetcher::wallClockMs() { return VerifiedDownload::wallClockMs(); }

std::filesystem::path GuideFetcher::instanceDirectory(std::int32_t pid,
                                                      const std::filesystem::path& root) {
    // sweepDeadInstances reads the number back from this name, so both must keep the same layout
    // of prefix and decimal pid.
    return root / (std::string(folderPrefix) + std::to_string(pid));
}

std::filesystem::path GuideFetcher::instanceDirectory(std::int32_t pid) {
    return instanceDirectory(pid, StandardPaths::temporaryRoot());
}

void GuideFetcher::sweepDeadInstances(const std::filesystem::path& root,
                                      std::int32_t ownPid) noexcept {
    try {
        const auto names = EntryStatusReader::namesAtPath(root);
        if (!names) return;
        for (const auto& name : *names) {
            // rfind with position 0 tests the start of the name alone, without searching further.
            if (name.rfind(folderPrefix, 0) != 0) continue;
            const auto pid = processNumber(std::string_view(name).substr(folderPrefix.size()));
            // Doubt keeps the folder: text that is no positive number, our own pid, or a pid in
            // use, even if an unrelated process has since been given it.
            if (!pid || *pid <= 0 || *pid == ownPid || ProcessProbe::exists(*pid)) continue;
            const auto folder = root / name;
            GuideFiles::removeAll(folder);
            // A folder that still holds anything but our files stays.
            (void)EntryStatusReader::removeDirectory(folder);
        }
    } catch (...) {
        // A sweep is housekeeping: whatever could not be read stays for the next start.
    }
}

// Tells where the finished file belongs, not that it is there; a digest that gives no final name
// yields nullopt.
std::optional<std::filesystem::path> GuideFetcher::fileURL(const OnboardingGuide& guide) const {
    const auto name = GuideFiles::finalName(guide.sha256);
    if (!name) return std::nullopt;
    return directory / *name;
}

void GuideFetcher::removeAll() const noexcept {
    GuideFiles::removeAll(directory);
    try {
        (void)EntryStatusReader::removeDirectory(directory);
    } catch (...) {
        hostkit::Log::failure("guide", "the guide folder could not be removed",
                              std::current_exception());
    }
}

std::string GuideFetcher::download(const OnboardingGuide& guide, std::int64_t attempt,
                                   const Progress& progress, std::stop_token stop) const {
    const auto url = policy.validate(guide.downloadURL.absoluteString());
    if (!url) throw GameError(GameErrorCode::invalidPackage, "the video address is not allowed");
    const auto staging = GuideFiles::stagingName(guide.sha256, attempt);
    // Checked before the folder is opened, so bad metadata leaves nothing on disk.
    if (guide.bytes < 1 || guide.bytes > OnboardingGuide::maximumBytes || !staging) {
        throw GameError(GameErrorCode::invalidPackage, "the video metadata is not valid");
    }
    FileDescriptor folder;
    try {
        folder = GuideFiles::openDirectory(directory);
    } catch (const GuideFiles::Error&) {
        throw GameError(GameErrorCode::downloadFailed, "the video folder is not safe", -1);
    }
    FileDescriptor file;
    try {
        file = GuideFiles::createExclusive(folder.get(), *staging);
    } catch (const GuideFiles::Error&) {
        throw GameError(GameErrorCode::downloadFailed, "the video file could not be created", -1);
    }

    VerifiedDownload::Options options;
    options.expiresAt = guide.downloadExpiresAtUnixMs;
    options.stallTimeout = stallTimeout;
    options.now = now ? now : UnixMsClock(wallClockMs);
    if (progress) {
        options.progress = [progress](const GameDownloadProgress& report) {
            progress(report.receivedBytes, report.totalBytes);
        };
    }
    options.session = session;  // redirects stay refused: no allowsRedirect
    try {
        VerifiedDownload::run(*url, guide.bytes, guide.sha256, file.get(), options, stop);
    } catch (...) {
        // The file is closed, then the partial data is removed by its staging name. The bare
        // rethrow keeps the original exception, which needsFreshAddress inspects.
        file.reset();
        (void)GuideFiles::unlinkOwned(folder.get(), *staging);
        throw;
    }
    return *staging;
}

// Returns nullopt when the address was refused and no refreshed guide could be had; other failures
// are thrown.
std::optional<GuideFetcher::Fetched> GuideFetcher::fetch(const OnboardingGuide& guide,
                                                         std::int64_t attempt,
                                                         const Refresh& refresh,
                                                         const Progress& progress,
                                                         std::stop_token stop) const {
    try {
        return Fetched{guide, download(guide, attempt, progress, stop)};
    } catch (...) {
        if (!needsFreshAddress(std::current_exception())) throw;
    }
    // One refresh, one more try: a second refusal is thrown as it is.
    const std::optional<OnboardingGuide> fresh = refresh ? refresh() : std::nullopt;
    if (!fresh) return std::nullopt;
    // The same attempt number can serve again because the failed download has given up its staging
    // file. The fresh guide is returned with the name, as its digest may differ from the first
    // one's.
    return Fetched{*fresh, download(*fresh, attempt, progress, stop)};
}

bool GuideFetcher::needsFreshAddress(const std::exception_ptr& error) {
    try {
        // Rethrowing is how an exception_ptr is examined by type; a null one falls through to
        // false.
        if (error) std::rethrow_exception(error);
    } catch (const GameError& game) {
        // For 403, 404 or 410 a new address may help; a 500 without the linkExpired code gives
        // false, and fetch rethrows it.
        return game.code == GameErrorCode::linkExpired || game.httpStatus == 403 ||
               game.httpStatus == 404 || game.httpStatus == 410;
    } catch (...) {
        // Any other failure says nothing about the address.
    }
    return false;
}

std::filesystem::path GuideFetcher::promote(const OnboardingGuide& guide,
                                            const std::string& staging) const {
    return GuideDownloader::promote(guide, staging, directory);
}

void GuideFetcher::discard(const std::string& staging) const noexcept {
    GuideDownloader::discard(staging, directory);
}

}  // namespace tolvane
