#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Recording/SessionRecord.hpp"

namespace tolvane {

// The mobile recorder's recordings on disk: one folder per recording below
// `root`, named by its session id, holding "session.json", "recording.mp4"
// and, when captured apart, "game.m4a". Folders are owner-only (0700) and
// records 0600, replaced in one step. Names below the root are opened
// without following links, and removals go by descriptor. Every instance
// shares one process-wide recursive lock; operations block while they wait.
class SessionStore final {
public:
    static constexpr const char* videoFileName = "recording.mp4";
    static constexpr const char* metadataFileName = "session.json";
    static constexpr const char* gameAudioFileName = "game.m4a";
    static constexpr std::size_t maximumComponentLength = 128;

    explicit SessionStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // Not empty, at most 128 bytes, not "." or "..", no "/", "\" or NUL.
    static bool isSafeComponent(std::string_view name);

    // "invalid_request" for an unsafe id; folder and write failures are
    // thrown and the earlier record stays.
    void create(const SessionRecord& record);
    void save(const SessionRecord& record);
    // Nothing for an unsafe id or no readable record of exactly this id.
    std::optional<SessionRecord> load(const std::string& sessionId) const;
    // Reads, changes and writes under the lock; "not_found" without a record.
    SessionRecord update(const std::string& sessionId,
                         const std::function<void(SessionRecord&)>& change);

    // Newest first (stable for equal creation times); unreadable entries are left out.
    std::vector<SessionRecord> list() const;
    std::vector<SessionRecord> list(const std::string& participationId) const;
    // Credited time of the participation's uploadable records; negative terms count 0.
    std::int64_t finalizedActiveMs(const std::string& participationId) const;
    // Uploadable and not yet uploaded.
    std::vector<SessionRecord> pendingUploads(const std::string& participationId) const;

    std::optional<std::int64_t> videoBytes(const std::string& sessionId) const;
    std::optional<std::int64_t> gameAudioBytes(const std::string& sessionId) const;
    // No check and no disk access.
    std::filesystem::path directory(const std::string& sessionId) const {
        return root_ / sessionId;
    }
    std::filesystem::path videoPath(const std::string& sessionId) const {
        return directory(sessionId) / videoFileName;
    }
    std::filesystem::path gameAudioPath(const std::string& sessionId) const {
        return directory(sessionId) / gameAudioFileName;
    }

    // Uploads that were running when the process ended become "paused".
    void recoverUploads(std::int64_t nowUnixMs);
    // Recordings left "recording" or "preparing" become "interrupted";
    // abandoned game audio becomes "unavailable".
    void recoverInterrupted(std::int64_t nowUnixMs, const std::set<std::string>& excluding = {},
                            const std::optional<std::set<std::string>>& only = std::nullopt);
    // Frees the media of an uploaded recording; true when its video was removed.
    bool releaseUploadedVideo(const std::string& sessionId, std::int64_t nowUnixMs);
    void releaseUploadedVideos(std::int64_t nowUnixMs);
    // Removes the recording's folder with everything in it; a missing one is
    // fine. A name below the root that is a link is refused with
    // "invalid_request" and nothing is removed.
    void remove(const std::string& sessionId);

private:
    static std::recursive_mutex& lock();
    std::optional<SessionRecord> read(const std::string& sessionId) const;
    std::optional<std::int64_t> fileBytes(const std::string& sessionId, const char* name) const;
    void removeFile(const std::string& sessionId, const char* name) const noexcept;

    std::filesystem::path root_;
};

}  // namespace tolvane
