// The upload worker's entry point for a recording stored as a session record
// of the mobile side: ownership and context checks, the pending game-audio
// merge, the transfer, the record's upload fields, and the release of the
// local media once the platform has verified the upload.

#include <chrono>
#include <system_error>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/FileIO.hpp"
#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Recording/GameAudioPolicy.hpp"
#include "TolvaneCore/Recording/RecordingBinding.hpp"
#include "TolvaneCore/Recording/SessionRecord.hpp"
#include "TolvaneCore/Recording/SessionStore.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"
#include "TolvaneCore/Upload/UploadableSessionRecord.hpp"

namespace tolvane {

namespace {

// Scratch name for the merge output in the session's directory. The video path never points here,
// so a half-written merge cannot be taken for the recording.
constexpr const char* mergingFileName = "recording.merging.mp4";

// An exception_ptr cannot be asked for its type, so it is thrown again and sorted by the catch
// clauses. It must not be null; the caller passes the exception it is handling.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Best-effort delete: the error_code overload does not throw on a filesystem error, so a cleanup
// inside a catch block cannot replace the exception being passed on.
void removeQuietly(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// The checks come before any change to the record or its files. A pending merge comes next because
// it can replace the video, then the transfer, and the local video is released only after the
// record has been saved as uploaded. An exception from the transfer skips both of those last
// steps.
SessionRecord UploadWorker::upload(const std::string& sessionId, const Enrollment& enrollment,
                                   const std::optional<RecordingBinding>& expectedBinding,
                                   const std::optional<std::string>& existingUploadId,
                                   bool allowCreate, const ProgressHandler& progress,
                                   std::stop_token stop) const {
    if (!store_) throw APIError("not_found");
    SessionStore& store = *store_;
    std::optional<SessionRecord> record = store.load(sessionId);
    if (!record) throw APIError("not_found");
    // A record without a participation id is refused just like one that belongs to another
    // participation.
    if (!record->participationId || *record->participationId != enrollment.participationId ||
        !record->isUploadable()) {
        throw APIError("invalid_request");
    }
    // Compared only when the caller passes a binding; without one, the record's context is
    // accepted as it stands.
    if (expectedBinding && record->recordingContextId != expectedBinding->recordingContextId) {
        throw APIError("recording_context_changed");
    }
    throwIfCancelled(stop);

    if (record->gameAudio && record->gameAudio->status == GameAudioPolicy::pendingMerge) {
        prepareGameAudio(sessionId, store, stop);
        // The merge step changes the video size and audio status in the store, not in the copy
        // held here. Without this reload the transfer would describe the video as it was before
        // the merge.
        record = store.load(sessionId);
        if (!record) throw APIError("not_found");
    }
    // Read after the merge, so it measures the file that will be sent. A missing video and an
    // empty one end in the same error.
    const std::optional<std::int64_t> fileBytes = store.videoBytes(sessionId);
    if (!fileBytes || *fileBytes < 1) throw APIError("local_video_missing");

    const UploadableSessionRecord recording(*record);
    // An upload id from the caller wins over the one in the record; with neither, the transfer is
    // given none. The recording it reads is a separate copy, so the store updates made by the
    // callbacks below do not alter it midway.
    const UploadCompletion completion = transfer(
        recording, enrollment.sessionToken, store.videoPath(sessionId),
        existingUploadId ? existingUploadId : record->uploadId, allowCreate, {},
        [&](const std::string& uploadId) {
            // Saved as soon as the id is reported, so a later call can resume from the record. The
            // stored id also keeps prepareGameAudio from merging into a video that is already
            // partly sent. An error left by an earlier attempt is cleared.
            store.update(sessionId, [&](SessionRecord& r) {
                r.uploadId = uploadId;
                r.uploadState = "uploading";
                r.uploadError.reset();
            });
        },
        [&](std::int64_t partNumber, int percent) {
            store.update(sessionId, [&](SessionRecord& r) {
                r.uploadedParts = partNumber;
                r.uploadProgress = percent;
            });
        },
        progress, stop);

    // One reading of the clock serves both the record and the release, so the two times agree.
    const std::int64_t now = nowUnixMs();
    store.update(sessionId, [&](SessionRecord& r) {
        r.uploadState = "uploaded";
        r.uploadProgress = 100;
        r.uploadedAtUnixMs = now;
        r.remoteChecksumSha256 = completion.checksumSha256;
        r.acceptedActiveMs = completion.acceptedActiveMs;
        // A completion without a measured duration leaves the record's earlier value in place,
        // unlike the checksum and active time, which are overwritten.
        if (completion.measuredDurationMs) r.measuredDurationMs = completion.measuredDurationMs;
    });
    // The platform verified the whole object: the local copy may go.
    store.releaseUploadedVideo(sessionId, now);
    if (progress) progress(100);
    // The reload brings in the fields written above. If the record has gone meanwhile, the caller
    // gets the copy from before the transfer, without them.
    return store.load(sessionId).value_or(*record);
}

// A time source set on the worker takes precedence over the system clock. Wall time is used
// because the values are stored and must keep their meaning across restarts.
std::int64_t UploadWorker::nowUnixMs() const {
    if (time_) return time_->unixMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Settles a pending merge one way or the other: the record ends as capturedSeparate or as
// unavailable with a reason, and the game file is deleted. A cancelled merge is the exception: it
// leaves the record pending, so the next upload tries again.
void UploadWorker::prepareGameAudio(const std::string& sessionId, SessionStore& store,
                                    const std::stop_token& stop) const {
    const std::optional<SessionRecord> record = store.load(sessionId);
    if (!record || !record->gameAudio || record->gameAudio->status != GameAudioPolicy::pendingMerge)
        return;

    std::optional<std::int64_t> mergedBytes;
    // Stands unless a more exact reason is found: it covers a started upload, no merger, an
    // unusable video, a missing game file and a merge that threw.
    std::string reason(GameAudioPolicy::mergeFailed);
    const std::filesystem::path video = store.videoPath(sessionId);
    const std::filesystem::path game = store.gameAudioPath(sessionId);
    const std::filesystem::path output = store.directory(sessionId) / mergingFileName;
    const std::optional<std::int64_t> videoBytes = store.videoBytes(sessionId);

    // Once an upload has started, the server holds parts of the unmerged
    // video: merging now would change what the resume sends.
    if (!record->uploadId && merger_ && videoBytes && *videoBytes > 0) {
        try {
            const std::int64_t tracks = merger_->audioTrackCount(video, stop);
            throwIfCancelled(stop);
            std::error_code missing;
            // Covers a run that put the merged file in place but ended before updating the record:
            // only the record is brought up to date, and the game track is not added twice.
            if (GameAudioPolicy::alreadyMerged(tracks)) {
                mergedBytes = *videoBytes;
            } else if (std::filesystem::exists(game, missing)) {
                if (tracks == 0) {
                    reason = GameAudioPolicy::noMicrophoneTrack;
                } else if (tracks == 1) {
                    mergedBytes = mergeGameAudio(*merger_, video, *videoBytes, game, output, stop);
                }
            }
        } catch (...) {
            // Thrown on before the store update, so the record stays pending and the game file
            // survives. A requested stop counts even when the merger reported it as some other
            // error.
            if (stop.stop_requested() || isCancellation(std::current_exception())) {
                removeQuietly(output);
                throw;
            }
            // A failed merge costs the game track, not the recording.
        }
    }
    // After a successful merge the rename has already taken this file away; after a failed one
    // this clears what was written.
    removeQuietly(output);

    const std::int64_t now = nowUnixMs();
    store.update(sessionId, [&](SessionRecord& r) {
        if (mergedBytes) {
            r.videoBytes = *mergedBytes;
            if (r.gameAudio) {
                r.gameAudio->status = GameAudioPolicy::capturedSeparate;
                r.gameAudio->reason.reset();
                r.gameAudio->mergedAtUnixMs = now;
            }
        } else if (r.gameAudio) {
            r.gameAudio->status = GameAudioPolicy::unavailable;
            r.gameAudio->reason = reason;
            r.gameAudio->mergedAtUnixMs.reset();
        }
    });
    // Deleted only after the record has left pendingMerge, so an interruption in between leaves a
    // stray file, not a pending record without its track.
    removeQuietly(game);
}

// Returns the size of the merged video. Until the rename the original is untouched, so a throw
// before it costs nothing but the output file, which the caller deletes.
std::int64_t UploadWorker::mergeGameAudio(GameAudioMerging& merger,
                                          const std::filesystem::path& video,
                                          std::int64_t videoBytes,
                                          const std::filesystem::path& game,
                                          const std::filesystem::path& output,
                                          const std::stop_token& stop) const {
    if (std::filesystem::exists(output)) std::filesystem::remove(output);
    // Checked after a leftover output is removed, so the space it held can count as free.
    if (!hasMergeSpace(video, videoBytes)) throw APIError("merge_failed");
    merger.merge(video, game, output, stop);
    const std::int64_t tracks = merger.audioTrackCount(output, stop);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(output));
    // The result must hold exactly two audio tracks, the video's own and the game's, before it may
    // replace the only copy of the recording.
    if (tracks != 2 || size <= 0) throw APIError("merge_failed");
    // The last point where a stop still keeps the old video.
    throwIfCancelled(stop);
    std::filesystem::rename(output,
                            video);  // one step: the old video until then, the merged one after
    // The rename put a different file at this path, so the exclusion is applied to that file.
    FileIO::excludeFromBackup(video);
    return size;
}

// Unreadable free space counts as too little, so the merge is given up before anything is written.
bool UploadWorker::hasMergeSpace(const std::filesystem::path& at, std::int64_t videoBytes) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(at, error);
    if (error) return false;
    return GameAudioPolicy::hasMergeSpace(videoBytes, static_cast<std::int64_t>(space.available));
}

}  // namespace tolvane
