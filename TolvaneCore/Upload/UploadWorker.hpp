#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "HostKit/Files/FileDescriptor.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadCompletion.hpp"
#include "TolvaneCore/Api/UploadableRecording.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Recording/GameAudioMerging.hpp"
#include "TolvaneCore/Recording/RecordingBinding.hpp"
#include "TolvaneCore/Recording/SessionRecord.hpp"
#include "TolvaneCore/Transfer/PartTransport.hpp"

namespace tolvane {

class SessionStore;

// Carries one finished recording to object storage as a multipart upload
// brokered by the platform: creates the upload or resumes one the platform
// knows, sends 8 MiB parts each with its SHA-256, completes the upload and
// checks the verdict. It decides nothing about retries. It has no mutable
// state: one transfer is one blocking call, one request or PUT at a time, at
// most one part in memory. Asking `stop` ends the transfer with
// CancellationError at its next check or inside the request in flight.
class UploadWorker final {
public:
    // Accepts a presigned part URL and its headers, or throws; any thread.
    using PartValidator =
        std::function<void(const URL&, const std::map<std::string, std::string>&)>;
    // The caller's own guarded open of the video for reading.
    using VideoOpener = std::function<FileDescriptor()>;
    using AllocatedHandler = std::function<void(const std::string& uploadId)>;
    using PartHandler = std::function<void(std::int64_t partNumber, int percent)>;
    using ProgressHandler = std::function<void(int percent)>;

    UploadWorker(std::shared_ptr<const APIClient> api, std::shared_ptr<SessionStore> store,
                 std::shared_ptr<PartTransport> transport, std::string appVersion,
                 std::int64_t osMajorVersion, std::shared_ptr<const TimeSource> time,
                 std::shared_ptr<GameAudioMerging> merger, std::string captureScope,
                 std::set<std::string> terminalReasons, PartValidator validatePart);

    // One transfer; on success reports 100 through `progress` and returns the
    // verified completion. `onAllocated` runs once the platform named the
    // upload, before any part is read; `onPart` and then `progress` after
    // each finished part with the share of bytes done, held at 99.
    UploadCompletion upload(const UploadableRecording& recording,
                            const std::optional<std::string>& token,
                            const std::filesystem::path& videoPath,
                            const std::optional<std::string>& existingUploadId, bool allowCreate,
                            const VideoOpener& openVideo, const AllocatedHandler& onAllocated,
                            const PartHandler& onPart, const ProgressHandler& progress,
                            std::stop_token stop = {}) const;

    // A stored session record of the worker's store: checks ownership and
    // context, finishes a pending game-audio merge, transfers the video,
    // records the outcome in the record and releases the local media once
    // the platform confirmed it. Returns the record as stored afterwards.
    SessionRecord upload(const std::string& sessionId, const Enrollment& enrollment,
                         const std::optional<RecordingBinding>& expectedBinding,
                         const std::optional<std::string>& existingUploadId, bool allowCreate,
                         const ProgressHandler& progress, std::stop_token stop = {}) const;

    const std::string& appVersion() const { return appVersion_; }
    const std::string& captureScope() const { return captureScope_; }

private:
    UploadCompletion transfer(const UploadableRecording& recording,
                              const std::optional<std::string>& token,
                              const std::filesystem::path& videoPath,
                              const std::optional<std::string>& existingUploadId, bool allowCreate,
                              const VideoOpener& openVideo, const AllocatedHandler& onAllocated,
                              const PartHandler& onPart, const ProgressHandler& progress,
                              const std::stop_token& stop) const;
    UploadStatus createUpload(const UploadableRecording& recording,
                              const std::optional<std::string>& token, std::int64_t videoBytes,
                              const std::stop_token& stop) const;

    // Exactly `count` bytes, in as many reads as the file needs; an early end
    // of file is "local_video_changed".
    static std::string readExactly(int fd, std::int64_t count);
    // The same, with the part's checksum (UploadPolicy::checksum) taken as
    // the bytes come in: each 1 MiB is hashed while it is still in the
    // processor's cache, instead of reading all 8 MiB back from memory.
    static std::pair<std::string, std::string> readPart(int fd, std::int64_t count);

    void prepareGameAudio(const std::string& sessionId, SessionStore& store,
                          const std::stop_token& stop) const;
    std::int64_t mergeGameAudio(GameAudioMerging& merger, const std::filesystem::path& video,
                                std::int64_t videoBytes, const std::filesystem::path& game,
                                const std::filesystem::path& output,
                                const std::stop_token& stop) const;
    static bool hasMergeSpace(const std::filesystem::path& at, std::int64_t videoBytes);
    std::int64_t nowUnixMs() const;

    std::shared_ptr<const APIClient> api_;
    std::shared_ptr<SessionStore> store_;
    std::shared_ptr<PartTransport> transport_;
    std::string appVersion_;
    std::int64_t osMajorVersion_;
    std::shared_ptr<const TimeSource> time_;
    std::shared_ptr<GameAudioMerging> merger_;
    std::string captureScope_;
    std::set<std::string> terminalReasons_;
    PartValidator validatePart_;
};

}  // namespace tolvane
