/*
 * Sets up the paths and the clip store for a synthetic recording, and holds the steps around its
 * sending: reading the movie's facts, judging the outcome and removing the folder. Everything made
 * for the clip lives under one root, so cleaning up is a single recursive delete. The verdict
 * works only on values the caller has collected and touches no files.
 */
#include "TolvaneMacPlatform/Platform/SyntheticUpload.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"

namespace tolvane {

namespace {

// Never fails: a $TMPDIR that names no folder falls back to /tmp, and any
// failure to use the folder shows later, in the registration.
std::filesystem::path temporaryFolderOrDefault(const std::optional<std::filesystem::path>& given) {
    if (given) return *given;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

}  // namespace

// The initialisers depend on the order in which the fields are declared: store_ is built from
// root_ and clips_ from store_. The random UUID keeps runs that share a temporary folder apart.
SyntheticUpload::SyntheticUpload(std::filesystem::path video, bool testMode,
                                 std::optional<std::string_view> bundleId,
                                 std::optional<std::filesystem::path> temporaryFolder)
    : video_(std::move(video)),
      testMode_(testMode),
      root_(temporaryFolderOrDefault(temporaryFolder) /
            ("tolvane-selftest-" + UUID::random().uppercaseString())),
      store_(root_ / "Sessions"),
      clips_(
          std::make_shared<MacClipStore>(store_, std::make_shared<SystemTimeSource>(), bundleId)) {}

std::optional<std::string> SyntheticUpload::verdict(
    std::int64_t uploaded, const std::vector<std::pair<std::string, std::string>>& uploads,
    const std::string& clipName, bool hasReceipt, bool mediaDeleted, bool manifestKept) {
    // The first failed check names the reason: a confirmed clip with neither receipt nor deleted
    // media gives "no_receipt".
    if (uploaded != 1) return "nothing_uploaded";
    // The ids in uploads are compared unchanged, so they have to arrive in lower case.
    const std::string wire = ASCII::lowercased(RecordingStore::wireID(clipName).value_or(clipName));
    bool confirmed = false;
    for (const auto& [clientSessionId, state] : uploads) {
        if (clientSessionId == wire && state == "uploaded") confirmed = true;
    }
    if (!confirmed) return "clip_not_confirmed";
    if (!hasReceipt) return "no_receipt";
    if (!mediaDeleted) return "media_not_deleted";
    if (!manifestKept) return "manifest_missing";
    return std::nullopt;
}

void SyntheticUpload::cleanUp() const {
    std::error_code error;
    // Links are not followed, so a root that is a symbolic link is refused. The check is also what
    // reports a missing folder, because remove_all treats that as success.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root_, error))) {
        throw std::system_error(ENOENT, std::generic_category(),
                                "the synthetic upload folder is not there");
    }
    std::filesystem::remove_all(root_, error);
    if (error) throw std::system_error(error);
}

SyntheticUpload::MovieFacts SyntheticUpload::inspect(const std::filesystem::path& movie) {
    const auto info = MovieReader::read(movie);
    if (!info) throw std::system_error(EINVAL, std::generic_category(), "the movie cannot be read");
    MovieFacts facts;
    facts.audioTracks = info->audioTrackCount();
    for (const auto& track : info->tracks) {
        if (track.mediaType == "video") {
            facts.hasVideo = true;
            facts.width = track.width;
            facts.height = track.height;
            break;
        }
    }
    const double seconds = static_cast<double>(info->durationNs) / 1e9;
    // 1500000000 ns gives 1.5; a zero or negative duration gives 0.
    facts.durationSeconds = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    return facts;
}

}  // namespace tolvane
