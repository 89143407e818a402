/*
 * Keeps a delivery record beside the manifest and video in each recording folder, and decides from
 * the three which clips can be uploaded and which videos can be deleted. Most calls take lock_,
 * rescan the folders with entries(), act on that snapshot and replace changed records through
 * save(). begin() writes a new folder's record, which the upload callbacks need before they can
 * change it. Cleaning saves the flagged record before it removes the video, so retryRequested()
 * can finish what was cut short. Expiry by deadline also needs an earlier observedEnrollment()
 * call on the same object.
 */
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"

#include <algorithm>
#include <system_error>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/FileError.hpp"
#include "TolvaneMacCore/Recording/RecordFiles.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"

namespace tolvane {

namespace {

// 24 * 60 * 60 * 1000. It serves both as the grace period for interrupted recordings and as the
// longest age of a confirmed deadline.
constexpr std::int64_t dayMs = 86'400'000;
const std::string deliveryName(MacDeliveryRecord::fileName);
const std::string manifestName(RecordingStore::manifestName);
const std::string videoName(RecordingStore::recordingName);

// Two absent contexts match, but an absent one does not match an empty string. Callers that need a
// real context must check for it separately.
bool contextsMatch(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

// The open file's facts when it is a regular file with exactly one link.
struct VideoFacts {
    std::int64_t size;
    std::int64_t modifiedUnixMs;
};

// A file with a second hard link gives no facts, so entries() leaves its size empty and
// openVideo() refuses it. Nanoseconds are cut down to whole milliseconds.
std::optional<VideoFacts> singleLinkFile(const FileStatus& st) {
    if (!st.isRegular() || st.linkCount != 1) return std::nullopt;
    return VideoFacts{st.sizeBytes, st.modifiedUnixNs / 1'000'000};
}

// Declared without a body: only the specializations below exist, so loading any other record type
// fails at link time.
template <typename Record>
std::optional<Record> load(int folderFD, const std::string& name);

template <>
std::optional<SessionManifest> load(int folderFD, const std::string& name) {
    const auto bytes = RecordFiles::read(folderFD, name);
    if (!bytes) return std::nullopt;
    return SessionManifest::fromBytes(*bytes);
}

// An empty result does not say whether the file is missing or broken; entries() asks
// RecordFiles::exists() to tell the two apart.
template <>
std::optional<MacDeliveryRecord> load(int folderFD, const std::string& name) {
    const auto bytes = RecordFiles::read(folderFD, name);
    if (!bytes) return std::nullopt;
    return MacDeliveryRecord::decode(*bytes);
}

// "file://" and the path, with every byte outside the unreserved set and "/"
// percent-encoded, so any folder name gives a well-formed address.
URL fileURL(const std::filesystem::path& path) {
    return *URL::parse("file://" + URL::percentEncoded(path.string(), "/"));
}

}  // namespace

// The DEV check is made once, here. Its result masks the test mark both when begin() writes it and
// when pending() reads it back.
MacClipStore::MacClipStore(RecordingStore store, std::shared_ptr<const TimeSource> time,
                           std::optional<std::string_view> bundleId)
    : store_(std::move(store)),
      canSendTestMode_(BuildMetadata::isDev(bundleId)),
      time_(std::move(time)) {}

// Walks down from "/" one component at a time, opening each relative to the descriptor before it,
// and gives the last one to the caller. A root whose final component is not "Sessions" throws
// before anything is opened.
FileDescriptor MacClipStore::openRoot() const {
    const std::filesystem::path& root = store_.privateRoot();
    if (root.filename() != "Sessions") throw FileError(FileErrorCode::fileReadNoPermission);
    FileDescriptor current = GameFiles::mappingErrors(
        GameErrorCode::unsafePath, [] { return PosixFiles::openDirectory("/"); });
    for (const auto& part : root.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;
        // The child is opened through the parent's descriptor before the assignment replaces that
        // descriptor.
        current = GameFiles::openDirectory(current.get(), name, false);
    }
    return current;
}

FileDescriptor MacClipStore::openClipFolder(int rootFD, const std::string& name) const {
    return GameFiles::openDirectory(rootFD, name, false);
}

// Builds one snapshot entry for each folder whose name has a wire ID. A root that cannot be opened
// or listed gives an empty list instead of an error. It takes no lock itself, so callers hold
// lock_ around it. A damaged entry comes back without manifest and record, so both must be checked
// before use.
std::vector<MacClipStore::Entry> MacClipStore::entries() const {
    std::vector<Entry> found;
    FileDescriptor rootFD;
    std::vector<std::string> names;
    try {
        rootFD = openRoot();
        names = GameFiles::list(rootFD.get());
    } catch (const std::exception&) {
        return found;
    }
    for (const std::string& name : names) {
        const auto id = RecordingStore::wireID(name);
        if (!id) continue;
        FileDescriptor folder;
        try {
            folder = openClipFolder(rootFD.get(), name);
        } catch (const GameError&) {
            continue;  // a file, a link or gone: not a recording folder
        }
        Entry entry{
            name,  *id, store_.privateRoot() / name, std::nullopt, std::nullopt, std::nullopt,
            false, 0};

        auto manifest = load<SessionManifest>(folder.get(), manifestName);
        // The manifest may give its session as the folder name or as the wire ID. Any other ID
        // marks the folder as damaged, so a manifest copied in from another recording is not used.
        if (manifest && manifest->schemaVersion == 1 &&
            (manifest->sessionId == name || manifest->sessionId == *id) &&
            manifest->fileName == videoName) {
            entry.manifest = std::move(manifest);
        } else {
            entry.damaged = true;
        }
        if (!entry.damaged) {
            auto record = load<MacDeliveryRecord>(folder.get(), deliveryName);
            if (record) {
                // The record must name the same participation and context as the manifest beside
                // it; otherwise neither is used, because nothing here can tell which one is right.
                if (record->schemaVersion != 1 ||
                    record->participationId != entry.manifest->participationId ||
                    !contextsMatch(record->recordingContextId,
                                   entry.manifest->recordingContextId)) {
                    entry.damaged = true;
                } else {
                    entry.record = std::move(record);
                }
            } else if (RecordFiles::exists(folder.get(), deliveryName)) {
                entry.damaged = true;
            }
        }
        std::optional<FileStatus> st;
        // A failed status is handled like a missing video: the size stays empty, and the checks
        // further down read that as no video present.
        try {
            st = PosixFiles::statusAt(folder.get(), videoName);
        } catch (const std::system_error&) {
        }
        if (st) {
            if (const auto facts = singleLinkFile(*st)) {
                entry.size = facts->size;
                entry.videoModifiedUnixMs = facts->modifiedUnixMs;
            }
        }
        if (entry.damaged) {
            // Kept visible for counting and discard only; its records are
            // never read for decisions.
            entry.manifest.reset();
            entry.record.reset();
        }
        found.push_back(std::move(entry));
    }
    // Oldest recording first, which is also the order in which pending() hands out clips and
    // sendStopCode() searches.
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        // Damaged folders have no start time; they sort first, in listing order.
        const std::int64_t startA = a.manifest ? a.manifest->startedAtUnixMs : INT64_MIN;
        const std::int64_t startB = b.manifest ? b.manifest->startedAtUnixMs : INT64_MIN;
        return startA < startB;
    });
    return found;
}

// Gives a clip only when every check passes; any failure gives none, without saying which. The
// test flag is taken as passed, since pending() has already masked it.
std::optional<MacClip> MacClipStore::uploadable(const Entry& entry, bool testMode) const {
    if (entry.damaged || !entry.record || !entry.manifest) return std::nullopt;
    const MacDeliveryRecord& record = *entry.record;
    const SessionManifest& manifest = *entry.manifest;
    if (!contextsMatch(record.recordingContextId, manifest.recordingContextId) ||
        record.participationId != manifest.participationId) {
        return std::nullopt;
    }
    // Equality above is not enough, because two absent contexts match. An upload needs both IDs to
    // be present and not empty.
    if (!record.recordingContextId || record.recordingContextId->empty() ||
        record.participationId.empty()) {
        return std::nullopt;
    }
    if (manifest.status != "completed" || manifest.recorderFinalized != std::optional<bool>(true)) {
        return std::nullopt;
    }
    if (!manifest.endReason) return std::nullopt;
    const auto reason = stop_reason::fromRawValue(*manifest.endReason);
    // A known stop reason must also count as a completion here, which is stricter than the check
    // for the metadata's terminal reason.
    if (*manifest.endReason != "time_complete" && !(reason && stop_reason::isCompletion(*reason))) {
        return std::nullopt;
    }
    // The size must match exactly: 1,000 bytes on disk against 1,001 in the manifest gives no
    // clip. The first test keeps an empty size from being dereferenced.
    if (!entry.size || *entry.size <= 0 || *entry.size != manifest.fileBytes) return std::nullopt;
    if (manifest.audioTrackCount != std::optional<std::int64_t>(1) &&
        manifest.audioTrackCount != std::optional<std::int64_t>(2)) {
        return std::nullopt;
    }
    return MacClip(entry.id, manifest, testMode);
}

// Filters on delivery state first and on uploadable() second. The lock covers only the building of
// the list; the openers stored in the clips run later, without it.
std::vector<RecorderClip> MacClipStore::pending(const std::string& participationId) {
    std::vector<RecorderClip> clips;
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        if (!entry.record) continue;
        const MacDeliveryRecord& record = *entry.record;
        if (record.participationId != participationId || record.uploaded || record.discarded ||
            record.closedByServer) {
            continue;
        }
        auto clip = uploadable(entry, record.testMode && canSendTestMode_);
        if (!clip) continue;
        // The name and size are copied because the entry dies with this loop. The opener also
        // holds a plain pointer to this store, so the store must outlive the returned clips.
        const std::string name = entry.name;
        const std::int64_t bytes = entry.manifest->fileBytes;
        clips.push_back(RecorderClip{std::make_shared<const MacClip>(std::move(*clip)),
                                     fileURL(entry.url / videoName), record.uploadId,
                                     [this, name, bytes] { return openVideo(name, bytes); }});
    }
    return clips;
}

std::vector<RecorderClip> MacClipStore::pendingClips(const std::string& participationId) {
    return pending(participationId);
}

// Walks from the root to the video again, because the folder may have changed since pending()
// listed it. A video that cannot be opened is reported as missing; one that is no longer a
// single-link regular file of the listed size is reported as changed.
FileDescriptor MacClipStore::openVideo(const std::string& name, std::int64_t bytes) const {
    if (!RecordingStore::isSessionFolderName(name))
        throw FileError(FileErrorCode::fileReadInvalidFileName);
    FileDescriptor folder;
    {
        FileDescriptor rootFD = openRoot();
        folder = openClipFolder(rootFD.get(), name);
    }
    FileDescriptor video;
    try {
        video = PosixFiles::openExistingAt(folder.get(), videoName, PosixFiles::Access::read);
    } catch (const std::system_error&) {
        throw APIError("local_video_missing");
    }
    FileStatus st;
    try {
        // The status is taken from the open descriptor and not from the path, so the facts belong
        // to the very file that is returned.
        st = PosixFiles::status(video.get());
    } catch (const std::system_error&) {
        throw APIError("local_video_changed");
    }
    const auto facts = singleLinkFile(st);
    if (!facts || facts->size != bytes) throw APIError("local_video_changed");
    return video;
}

// pending() does the locking and looks only at the participation, so the context is compared here.
bool MacClipStore::hasPending(const EnrollmentView& view) {
    const auto clips = pending(view.participationId);
    return std::any_of(clips.begin(), clips.end(), [&view](const RecorderClip& clip) {
        return contextsMatch(clip.recording->recordingContextId(), view.recordingContextId);
    });
}

// Writes the delivery record of a folder that must already exist. A second call for the same
// folder throws instead of overwriting, so upload state that is already recorded is not lost.
void MacClipStore::begin(const RecordingStore::NewClip& clip, const RecordingBinding& binding,
                         bool testMode) {
    std::lock_guard guard(lock_);
    if (!RecordingStore::isSessionFolderName(clip.sessionId))
        throw FileError(FileErrorCode::fileReadInvalidFileName);
    FileDescriptor rootFD = openRoot();
    FileDescriptor folder = openClipFolder(rootFD.get(), clip.sessionId);
    if (RecordFiles::exists(folder.get(), deliveryName))
        throw FileError(FileErrorCode::fileWriteFileExists);
    MacDeliveryRecord record;
    record.participationId = binding.participationId;
    record.recordingContextId = binding.recordingContextId;
    record.testMode = testMode && canSendTestMode_;
    save(record, folder.get());
}

// Reads, changes and saves one record under a single hold of the lock, so no other locked call can
// slip in between. If the callback throws, the save is skipped and the stored record stays as it
// was. A discarded record counts as not found and cannot be changed this way.
void MacClipStore::update(const std::string& clipId,
                          const std::function<void(MacDeliveryRecord&, int)>& change) {
    const auto uuid = UUID::parse(clipId);
    // Only text that the parsed UUID prints back unchanged is accepted, so each folder answers to
    // one spelling. Dropping the hyphens then gives the folder name.
    if (!uuid || uuid->string() != clipId) throw APIError("invalid_response");
    std::string name = clipId;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());

    std::lock_guard guard(lock_);
    if (!RecordingStore::isSessionFolderName(name))
        throw FileError(FileErrorCode::fileReadInvalidFileName);
    FileDescriptor rootFD = openRoot();
    FileDescriptor folder = openClipFolder(rootFD.get(), name);
    auto record = load<MacDeliveryRecord>(folder.get(), deliveryName);
    if (!record || record->schemaVersion != 1 || record->discarded) throw APIError("not_found");
    change(*record, folder.get());
    save(*record, folder.get());
}

void MacClipStore::clipUploadAllocated(const std::string& clipId, const std::string& uploadId) {
    // Checked before any file is touched, so a bad ID leaves the record alone. A later allocation
    // replaces the earlier ID.
    if (!UploadPolicy::isValidUploadId(uploadId)) throw APIError("invalid_response");
    update(clipId, [&uploadId](MacDeliveryRecord& record, int) { record.uploadId = uploadId; });
}

void MacClipStore::clipUploaded(const std::string& clipId, const UploadCompletion& completion) {
    update(clipId, [&completion](MacDeliveryRecord& record, int folderFD) {
        // The size comes from the manifest in the same open folder, so the completion is checked
        // against what was recorded locally. A throw here leaves the record not marked as
        // uploaded.
        const auto manifest = load<SessionManifest>(folderFD, manifestName);
        if (!manifest || !UploadPolicy::verifiedCompletion(completion, manifest->fileBytes)) {
            throw APIError("verification_failed");
        }
        record.uploaded = true;
        // Anything below 1 is stored as 0: -20 becomes 0, while 5,000 stays 5,000.
        record.acceptedActiveMs = completion.acceptedActiveMs < 1 ? 0 : completion.acceptedActiveMs;
        record.remoteChecksumSha256 = completion.checksumSha256;
    });
}

// The stop is stored per clip, so the first matching stopped record answers for the whole
// enrollment. Without any record for it there is nothing to return.
std::optional<std::string> MacClipStore::sendStopCode(
    const std::string& participationId, const std::optional<std::string>& recordingContextId) {
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        if (!entry.record) continue;
        const MacDeliveryRecord& record = *entry.record;
        if (record.participationId == participationId &&
            contextsMatch(record.recordingContextId, recordingContextId) && record.sendStopped) {
            return record.sendStopCode;
        }
    }
    return std::nullopt;
}

// Writes the stop into every matching record, uploaded and discarded ones included; an absent code
// lifts it. Records that cannot be written are passed over and the caller is not told.
void MacClipStore::setSendStop(const std::string& participationId,
                               const std::optional<std::string>& recordingContextId,
                               const std::optional<std::string>& code) {
    std::lock_guard guard(lock_);
    std::vector<Entry> listed = entries();
    FileDescriptor rootFD;
    try {
        rootFD = openRoot();
    } catch (const std::exception&) {
        return;
    }
    for (const Entry& entry : listed) {
        if (!entry.record || entry.record->participationId != participationId ||
            !contextsMatch(entry.record->recordingContextId, recordingContextId)) {
            continue;
        }
        MacDeliveryRecord record = *entry.record;
        record.sendStopped = code.has_value();
        record.sendStopCode = code;
        try {
            FileDescriptor folder = openClipFolder(rootFD.get(), entry.name);
            save(record, folder.get());
        } catch (const std::exception&) {
            // The next record is still worth stopping.
        }
    }
}

// Copies the server's view into the participation's records that are neither uploaded nor
// discarded. discardReason() later relies on these stored values, so this must run before a
// deadline can expire anything.
void MacClipStore::observedEnrollment(const EnrollmentView& view) {
    std::lock_guard guard(lock_);
    const std::int64_t nowUnixMs = time_->unixMs();
    const bool serverTime = view.serverTimeUnixMs && *view.serverTimeUnixMs > 0;
    const bool deadline = view.unsentMediaDeleteAtUnixMs && *view.unsentMediaDeleteAtUnixMs > 0;
    // The participation stays in the set only while its latest view has both a server time and a
    // deadline. Without that, discardReason() does not expire clips, even if an earlier run stored
    // a deadline.
    if (serverTime && deadline) {
        deadlineCheckedThisLaunch_.insert(view.participationId);
    } else {
        deadlineCheckedThisLaunch_.erase(view.participationId);
    }
    std::vector<Entry> listed = entries();
    FileDescriptor rootFD;
    try {
        rootFD = openRoot();
    } catch (const std::exception&) {
        return;
    }
    for (const Entry& entry : listed) {
        if (!entry.record || entry.record->participationId != view.participationId ||
            entry.record->uploaded || entry.record->discarded) {
            continue;
        }
        MacDeliveryRecord record = *entry.record;
        // Set here and not cleared by a later view with another state, so the clip stays closed.
        if (view.state == "withdrawn") record.closedByServer = true;
        record.deleteAtUnixMs = deadline ? *view.unsentMediaDeleteAtUnixMs : 0;
        // The offset is server minus local: server 1,000,500 and local 1,000,000 give 500. Without
        // a server time the confirmation becomes 0, which also blocks expiry.
        if (serverTime) {
            record.deleteConfirmedAtUnixMs = nowUnixMs;
            record.serverOffsetMs = *view.serverTimeUnixMs - nowUnixMs;
        } else {
            record.deleteConfirmedAtUnixMs = 0;
            record.serverOffsetMs = 0;
        }
        // Avoids a synced write when nothing changed, as with repeated views that carry no server
        // time.
        if (record == *entry.record) continue;
        try {
            FileDescriptor folder = openClipFolder(rootFD.get(), entry.name);
            save(record, folder.get());
        } catch (const std::exception&) {
        }
    }
}

// Sorts folders by whether the video is on disk and what the record says. Unsent and failed
// cleanups are taken over all participations, but deleted clips only for this enrollment. A failed
// cleanup is an uploaded clip whose removal was requested while its video is still there.
MacClipStore::LocalMedia MacClipStore::localMedia(const EnrollmentView& view) {
    LocalMedia media;
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        const bool present = entry.size.has_value();
        const MacDeliveryRecord* record = entry.record ? &*entry.record : nullptr;
        if (present && (!record || (!record->uploaded && !record->discarded))) {
            ++media.unsent;  // damaged folders included: their video is still on disk
        } else if (present && record && record->uploaded && record->cleanupRequested) {
            media.cleanupFailed = true;
        } else if (!present && record && record->uploaded &&
                   record->participationId == view.participationId &&
                   contextsMatch(record->recordingContextId, view.recordingContextId)) {
            ++media.deleted;
        }
    }
    return media;
}

// The changed record must reach the disk before the video goes. If the process ends between the
// two steps, the stored cleanup request lets retryRequested() finish; in the other order a video
// could vanish with nothing to say why. An unchanged record is not written again, which is the
// usual case on a retry.
bool MacClipStore::cleanFolder(int folderFD, const MacDeliveryRecord& record,
                               const Entry& entry) const {
    if (!entry.record || record != *entry.record) {
        try {
            save(record, folderFD);
        } catch (const std::exception&) {
            return false;
        }
    }
    return removeVideo(folderFD);
}

// Can be repeated: once the video is gone, another call finds nothing and again reports success.
bool MacClipStore::removeVideo(int folderFD) {
    try {
        const auto st = PosixFiles::statusAt(folderFD, videoName);
        // Already gone is done.
        if (!st) return true;
        // A link or a folder in the video's place is not ours to delete.
        if (!st->isRegular()) return false;
        return PosixFiles::removeFileAt(folderFD, videoName);
    } catch (const std::system_error&) {
        return false;  // anything we cannot examine or remove is not done
    }
}

// Turns a bad name or a root or folder that cannot be opened into false, so that callers looping
// over entries can go on to the next one.
bool MacClipStore::cleanListed(const Entry& entry, const MacDeliveryRecord& record) const {
    try {
        if (!RecordingStore::isSessionFolderName(entry.name)) return false;
        FileDescriptor rootFD = openRoot();
        FileDescriptor folder = openClipFolder(rootFD.get(), entry.name);
        return cleanFolder(folder.get(), record, entry);
    } catch (const std::exception&) {
        return false;
    }
}

// Removes local videos of this enrollment's uploaded clips, and only when the view carries a
// receipt with an ID. Without one it does nothing and reports success.
bool MacClipStore::afterReceipt(const EnrollmentView& view) {
    if (!view.receipt || view.receipt->receiptId.empty()) return true;
    bool succeeded = true;
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        if (!entry.record) continue;
        const MacDeliveryRecord& record = *entry.record;
        if (!record.uploaded || record.discarded ||
            record.participationId != view.participationId ||
            !contextsMatch(record.recordingContextId, view.recordingContextId)) {
            continue;
        }
        MacDeliveryRecord cleaned = record;
        cleaned.cleanupRequested = true;
        // One failure lowers the result but does not stop the loop; the clip can be picked up
        // again by retryRequested() if its flag was saved.
        if (!cleanListed(entry, cleaned)) succeeded = false;
    }
    return succeeded;
}

// Takes up removals flagged by afterReceipt() or discard(). The record is passed on unchanged, so
// only the video removal is repeated, and folders that are already clean count as success.
bool MacClipStore::retryRequested() {
    bool succeeded = true;
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        if (!entry.record) continue;
        const MacDeliveryRecord& record = *entry.record;
        if (!record.cleanupRequested || !(record.uploaded || record.discarded)) continue;
        if (!cleanListed(entry, record)) succeeded = false;
    }
    return succeeded;
}

// The first rule that fits decides: damage, then closed by the server, then an expired deadline,
// then an interrupted recording. No reason means the video stays, and a folder without a usable
// video has nothing to discard.
std::optional<std::string> MacClipStore::discardReason(const Entry& entry,
                                                       std::int64_t nowUnixMs) const {
    if (!entry.size) return std::nullopt;
    if (entry.damaged) {
        // No record to trust: wait a day after the video's last write, the
        // same grace an unfinished recording gets.
        if (entry.videoModifiedUnixMs >= 1 && nowUnixMs - entry.videoModifiedUnixMs >= dayMs)
            return "interrupted";
        return std::nullopt;
    }
    if (entry.record) {
        const MacDeliveryRecord& record = *entry.record;
        // These clips are already sent or already being cleaned, so afterReceipt() and
        // retryRequested() deal with them.
        if (record.uploaded || record.discarded || record.cleanupRequested) return std::nullopt;
        if (record.closedByServer) return "closed";
        // The confirmation must be between 0 and 24 hours old; a local clock set back makes this
        // negative and blocks expiry. The deadline is compared in server time: local 1,000,000
        // with offset 500 gives 1,000,500, which has passed a deadline of 1,000,400.
        const std::int64_t sinceConfirmed = nowUnixMs - record.deleteConfirmedAtUnixMs;
        if (deadlineCheckedThisLaunch_.count(record.participationId) != 0 &&
            record.deleteAtUnixMs > 0 && record.deleteConfirmedAtUnixMs > 0 &&
            sinceConfirmed >= 0 && sinceConfirmed <= dayMs &&
            nowUnixMs + record.serverOffsetMs >= record.deleteAtUnixMs) {
            return "expired";
        }
    }
    // This dereference holds because entries() gives every undamaged entry a manifest, and damaged
    // ones have returned above.
    const SessionManifest& manifest = *entry.manifest;
    const std::int64_t t = manifest.updatedAtUnixMs.value_or(manifest.startedAtUnixMs);
    // Either a completed status or a finalized recorder is enough to keep the video. The lower
    // bound on t keeps a zero time from passing as a very old one.
    if (manifest.status != "completed" && manifest.recorderFinalized != std::optional<bool>(true) &&
        t >= 1 && nowUnixMs - dayMs >= t) {
        return "interrupted";
    }
    return std::nullopt;
}

// Only names the folders and deletes nothing; the caller passes its choice to discard().
std::vector<std::string> MacClipStore::discardCandidates() {
    std::vector<std::string> names;
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        if (discardReason(entry, time_->unixMs())) names.push_back(entry.name);
    }
    return names;
}

// The names only select. Each folder is judged again at this moment, so a clip uploaded since
// discardCandidates() ran is skipped, and skipping does not count as failure.
bool MacClipStore::discard(const std::vector<std::string>& names) {
    const std::set<std::string> chosen(names.begin(), names.end());
    bool succeeded = true;
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries()) {
        if (chosen.count(entry.name) == 0) continue;
        const auto reason = discardReason(entry, time_->unixMs());
        if (!reason) continue;
        if (entry.damaged) {
            // Its record is not ours to rewrite; only the video goes.
            try {
                FileDescriptor rootFD = openRoot();
                FileDescriptor folder = openClipFolder(rootFD.get(), entry.name);
                if (!removeVideo(folder.get())) succeeded = false;
            } catch (const std::exception&) {
                succeeded = false;
            }
            continue;
        }
        // A recording without a delivery record gets one built from its manifest, so the discard
        // and its reason remain on disk after the video is gone.
        MacDeliveryRecord record;
        if (entry.record) {
            record = *entry.record;
        } else {
            record.participationId = entry.manifest->participationId;
            record.recordingContextId = entry.manifest->recordingContextId;
        }
        record.cleanupRequested = true;
        record.discarded = true;
        record.discardReason = reason;
        if (!cleanListed(entry, record)) succeeded = false;
    }
    return succeeded;
}

// Writes the whole record to a new file under a random name and renames it over the old one, so a
// reader does not meet a half-written record.
void MacClipStore::save(const MacDeliveryRecord& record, int folderFD) {
    const std::string bytes = record.encoded();
    const std::string temporary = UUID::random().uppercaseString() + ".delivery";
    GameFiles::requireComponent(temporary);
    FileDescriptor file = GameFiles::mappingErrors(GameErrorCode::unsafePath, [&] {
        return PosixFiles::createFileAt(folderFD, temporary, 0600);
    });
    // Removes the temporary file when a later step throws. After a successful rename the name no
    // longer exists and there is nothing to remove. Errors are swallowed because an exception
    // leaving a destructor would end the program.
    struct Cleanup {
        int folderFD;
        const std::string& name;
        ~Cleanup() {
            try {
                PosixFiles::removeFileAt(folderFD, name);
            } catch (const std::system_error&) {
            }
        }
    } cleanup{folderFD, temporary};
    GameFiles::writeAll(
        file.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // On the stable medium before the rename: after a crash the folder holds
    // the earlier record or the whole new one.
    try {
        PosixFiles::syncFile(file.get());
        file.reset();
        PosixFiles::renameAt(folderFD, temporary, folderFD, deliveryName);
    } catch (const std::system_error&) {
        throw FileError(FileErrorCode::fileWriteUnknown);
    }
}

}  // namespace tolvane
