#pragma once

// Here: the recording folders and their records through POSIX file calls (HostKit/Files).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Files/FileDescriptor.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Recording/RecordingBinding.hpp"
#include "TolvaneCore/Session/RecorderClip.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacPlatform/Delivery/MacClip.hpp"
#include "TolvaneMacPlatform/Delivery/MacDeliveryRecord.hpp"

namespace tolvane {

// The desktop's bookkeeping of recordings between capture and deletion, over
// the recording store's Sessions folder: it hands the pending recordings of a
// participation to the upload in start order, books upload ids, completions
// and send stops in each folder's "delivery.json", removes uploaded media
// after a receipt and offers closed, expired or interrupted recordings for
// discard. Only "recording.mp4" is ever removed; folders and records stay.
//
// Every access walks descriptors from "/" without following a link. One lock
// guards every listing, record read and record write; it is never re-entered
// and never held while the upload reads a video. There is no cache: each
// operation reads the folders afresh.
//
// A folder whose records cannot be used (damaged, too large, foreign, or of a
// newer layout) is never sent, booked or cleaned, but it is not hidden
// either: while its video is there it counts as unsent and, once a day old,
// it is offered for discard, so a recording never vanishes silently.
class MacClipStore final : public RecorderClipStore {
public:
    struct LocalMedia {
        std::int64_t unsent = 0;
        std::int64_t deleted = 0;
        bool cleanupFailed = false;

        friend bool operator==(const LocalMedia&, const LocalMedia&) = default;
    };

    // `bundleId` is the running build's identifier: only the DEV build may
    // send test-mode recordings.
    MacClipStore(RecordingStore store, std::shared_ptr<const TimeSource> time,
                 std::optional<std::string_view> bundleId);

    const RecordingStore& store() const { return store_; }
    bool canSendTestMode() const { return canSendTestMode_; }

    // RecorderClipStore
    bool requiresExactBinding() const override { return true; }
    bool resumesAfterReceipt() const override { return true; }
    void observedEnrollment(const EnrollmentView& view) override;
    std::vector<RecorderClip> pendingClips(const std::string& participationId) override;
    void clipUploadAllocated(const std::string& clipId, const std::string& uploadId) override;
    void clipUploaded(const std::string& clipId, const UploadCompletion& completion) override;
    std::optional<std::string> sendStopCode(
        const std::string& participationId,
        const std::optional<std::string>& recordingContextId) override;
    void setSendStop(const std::string& participationId,
                     const std::optional<std::string>& recordingContextId,
                     const std::optional<std::string>& code) override;

    // Writes the first record of a new recording; FileError
    // fileWriteFileExists when the folder already has one.
    void begin(const RecordingStore::NewClip& clip, const RecordingBinding& binding, bool testMode);
    bool hasPending(const EnrollmentView& view);
    LocalMedia localMedia(const EnrollmentView& view);
    // Removes the video of every uploaded recording of the view's
    // participation and context once the view carries a receipt. True when
    // every clean-up succeeded.
    bool afterReceipt(const EnrollmentView& view);
    // Finishes clean-ups that an earlier run asked for. True when all succeeded.
    bool retryRequested();
    // Folder names of the recordings that may be discarded now, in listing order.
    std::vector<std::string> discardCandidates();
    // Discards those of `names` that may be discarded now; true unless a
    // discard that was carried out failed.
    bool discard(const std::vector<std::string>& names);

    // The upload's guarded open of a video: FileDescriptor of a single-link
    // regular file of exactly `bytes`. APIError "local_video_missing" or
    // "local_video_changed". Takes no lock.
    FileDescriptor openVideo(const std::string& name, std::int64_t bytes) const;

    // Writes `record` as "delivery.json" of the open folder: an exclusive
    // temporary file, synced, renamed into place; the temporary name is gone
    // on every path.
    static void save(const MacDeliveryRecord& record, int folderFD);

private:
    struct Entry {
        std::string name;
        std::string id;
        std::filesystem::path url;
        std::optional<SessionManifest> manifest;  // absent only for a damaged folder
        std::optional<MacDeliveryRecord> record;
        std::optional<std::int64_t> size;
        bool damaged = false;
        std::int64_t videoModifiedUnixMs = 0;
    };

    FileDescriptor openRoot() const;
    FileDescriptor openClipFolder(int rootFD, const std::string& name) const;
    std::vector<Entry> entries() const;
    std::optional<MacClip> uploadable(const Entry& entry, bool testMode) const;
    std::vector<RecorderClip> pending(const std::string& participationId);
    void update(const std::string& clipId,
                const std::function<void(MacDeliveryRecord&, int)>& change);
    std::optional<std::string> discardReason(const Entry& entry, std::int64_t nowUnixMs) const;
    bool cleanFolder(int folderFD, const MacDeliveryRecord& record, const Entry& entry) const;
    bool cleanListed(const Entry& entry, const MacDeliveryRecord& record) const;
    // Removes "recording.mp4" when it is a regular file; true when it is gone.
    static bool removeVideo(int folderFD);

    RecordingStore store_;
    bool canSendTestMode_;
    std::mutex lock_;
    std::shared_ptr<const TimeSource> time_;
    std::set<std::string> deadlineCheckedThisLaunch_;
};

}  // namespace tolvane
