/*
 * Keeps recordings as JSON records in one folder per session and offers lookups, edits, recovery
 * after a process end and clean-up over them. An edit reads, changes and rewrites the whole record
 * under one process-wide recursive lock, so update() can call save(), and the recovery loops can
 * call update(), while already holding it. Lookups open the root, then the folder, then the file
 * by descriptor and turn a failure into "no record", whereas create(), save() and update() throw.
 * Recovery and release build on list() and update(), and one record that fails does not stop the
 * others.
 */
#include "TolvaneCore/Recording/SessionStore.hpp"

#include <algorithm>

#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

namespace {

constexpr int recordMode = 0600;

// The entry names of an open folder in listing order; none when it cannot be listed.
std::vector<std::string> entryNames(int dirFd) {
    // Only file system errors become an empty list; anything else, such as a failed allocation,
    // still reaches the caller.
    try {
        return PosixFiles::list(dirFd);
    } catch (const std::system_error&) {
        return {};
    }
}

// True when `name` below `dirFd` is a folder itself (a link to one is not).
bool isFolderAt(int dirFd, const std::string& name) {
    try {
        const std::optional<FileStatus> status = PosixFiles::statusAt(dirFd, name);
        // An absent entry gives no status and counts as not a folder, just as a failed query does.
        return status && status->isDirectory();
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path root) : root_(std::move(root)) {}

std::recursive_mutex& SessionStore::lock() {
    // Built on first use and shared by all stores, so two stores on the same root exclude each
    // other too.
    static std::recursive_mutex shared;
    return shared;
}

bool SessionStore::isSafeComponent(std::string_view name) {
    // The size counts bytes, not characters: 128 pass and 129 fail.
    if (name.empty() || name.size() > maximumComponentLength || name == "." || name == "..")
        return false;
    // The length 3 is given because the literal holds a NUL: built from a plain C string the view
    // would end after the two slashes, and a name with a NUL inside would pass.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Neither locks nor checks the id's shape; load(), update(), list() and releaseUploadedVideo() do
// both before they call it. A missing folder, broken JSON and a foreign id all look the same to
// them.
std::optional<SessionRecord> SessionStore::read(const std::string& sessionId) const {
    try {
        const FileDescriptor rootFd = PosixFiles::openDirectory(root_);
        const FileDescriptor folder = PosixFiles::openDirectoryAt(rootFd.get(), sessionId);
        const FileDescriptor file = PosixFiles::openFileAt(folder.get(), metadataFileName);
        SessionRecord record =
            SessionRecord::fromJSON(JSONValue::parse(PosixFiles::readAll(file.get())));
        // A record naming another id is not this folder's record.
        if (record.sessionId != sessionId) return std::nullopt;
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

// Does not ask whether the id is already taken: an existing record is replaced by save().
void SessionStore::create(const SessionRecord& record) {
    if (!isSafeComponent(record.sessionId)) throw APIError("invalid_request");
    FileIO::ensureDirectory(directory(record.sessionId));
    save(record);
}

void SessionStore::save(const SessionRecord& record) {
    if (!isSafeComponent(record.sessionId)) throw APIError("invalid_request");
    std::lock_guard guard(lock());
    FileIO::ensureDirectory(directory(record.sessionId));
    // The record is encoded before the write begins, so a failed encoding leaves the stored file
    // as it was.
    FileIO::writeAtomically(record.toJSON().encoded(true),
                            directory(record.sessionId) / metadataFileName, recordMode);
}

std::optional<SessionRecord> SessionStore::load(const std::string& sessionId) const {
    if (!isSafeComponent(sessionId)) return std::nullopt;
    std::lock_guard guard(lock());
    return read(sessionId);
}

// The lock spans read, change and write, so no other edit in this process can slip in between and
// get lost. If `change` throws, nothing is written. It must leave the session id alone: save()
// picks the folder from the record, so a new id would write to another folder and leave the old
// record behind.
SessionRecord SessionStore::update(const std::string& sessionId,
                                   const std::function<void(SessionRecord&)>& change) {
    std::lock_guard guard(lock());
    // An unsafe id ends as "not_found" here, not as "invalid_request" as in save().
    std::optional<SessionRecord> record =
        isSafeComponent(sessionId) ? read(sessionId) : std::nullopt;
    if (!record) throw APIError("not_found");
    change(*record);
    save(*record);
    return *record;
}

std::vector<SessionRecord> SessionStore::list() const {
    std::lock_guard guard(lock());
    std::vector<SessionRecord> records;
    // Declared outside the try block so that the descriptor stays open for the whole loop. A root
    // that cannot be opened, for instance because it does not exist yet, gives an empty list.
    FileDescriptor rootFd;
    try {
        rootFd = PosixFiles::openDirectory(root_);
    } catch (...) {
        return records;
    }
    for (const std::string& name : entryNames(rootFd.get())) {
        if (name.empty() || name[0] == '.' || !isSafeComponent(name)) continue;
        if (!isFolderAt(rootFd.get(), name)) continue;
        if (std::optional<SessionRecord> record = read(name)) records.push_back(std::move(*record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const SessionRecord& a, const SessionRecord& b) {
                         // Strictly greater, as the sort needs a strict ordering: creation times
                         // 5, 9, 5 become 9 and then both 5s in the order the listing gave them.
                         return a.createdAtUnixMs > b.createdAtUnixMs;
                     });
    return records;
}

// Filters the full list, so newest first carries over, but each call reads all the records from
// disk again.
std::vector<SessionRecord> SessionStore::list(const std::string& participationId) const {
    std::vector<SessionRecord> out;
    for (SessionRecord& record : list()) {
        // Wrapping the wanted id in an optional makes a record without a participation compare
        // unequal to it, even when the wanted id is an empty string.
        if (record.participationId == std::optional<std::string>(participationId))
            out.push_back(std::move(record));
    }
    return out;
}

std::int64_t SessionStore::finalizedActiveMs(const std::string& participationId) const {
    std::int64_t total = 0;
    for (const SessionRecord& record : list(participationId)) {
        if (!record.isUploadable()) continue;
        const std::int64_t credited = record.effectiveActiveDurationMs();
        // Credits of 4000, -50 and 1000 ms add up to 5000: the negative one is left out, not
        // subtracted.
        if (credited > 0) total += credited;
    }
    return total;
}

std::vector<SessionRecord> SessionStore::pendingUploads(const std::string& participationId) const {
    std::vector<SessionRecord> out;
    for (SessionRecord& record : list(participationId)) {
        if (record.isUploadable() && !record.isUploaded()) out.push_back(std::move(record));
    }
    return out;
}

// Asks for the size without opening the file. An empty file gives 0, which callers must keep apart
// from nothing: that means an unsafe id, no regular file of this name or a failed query.
std::optional<std::int64_t> SessionStore::fileBytes(const std::string& sessionId,
                                                    const char* name) const {
    if (!isSafeComponent(sessionId)) return std::nullopt;
    try {
        const FileDescriptor rootFd = PosixFiles::openDirectory(root_);
        const FileDescriptor folder = PosixFiles::openDirectoryAt(rootFd.get(), sessionId);
        const std::optional<FileStatus> status = PosixFiles::statusAt(folder.get(), name);
        if (!status || !status->isRegular()) return std::nullopt;
        return status->sizeBytes;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> SessionStore::videoBytes(const std::string& sessionId) const {
    return fileBytes(sessionId, videoFileName);
}

std::optional<std::int64_t> SessionStore::gameAudioBytes(const std::string& sessionId) const {
    return fileBytes(sessionId, gameAudioFileName);
}

// A failure is logged and swallowed, so callers carry on and cannot tell. The id is not checked
// here; callers pass one from list() or one they have checked.
void SessionStore::removeFile(const std::string& sessionId, const char* name) const noexcept {
    try {
        const FileDescriptor rootFd = PosixFiles::openDirectory(root_);
        const FileDescriptor folder = PosixFiles::openDirectoryAt(rootFd.get(), sessionId);
        PosixFiles::removeFileAt(folder.get(), name);
    } catch (...) {
        hostkit::Log::failure("session-store", "a session file could not be removed",
                              std::current_exception());
    }
}

// Takes each record still marked "uploading" for a leftover, so it must run while no upload is
// under way.
void SessionStore::recoverUploads(std::int64_t /*nowUnixMs*/) {
    std::lock_guard guard(lock());
    for (const SessionRecord& record : list()) {
        if (record.uploadState != std::optional<std::string>("uploading")) continue;
        // Caught per record, so that one that cannot be written does not keep the rest from being
        // marked.
        try {
            update(record.sessionId, [](SessionRecord& stored) {
                stored.uploadState = "paused";
                stored.uploadError = "process_ended";
            });
        } catch (...) {
            hostkit::Log::failure("session-store",
                                  "an interrupted upload could not be marked paused",
                                  std::current_exception());
        }
    }
}

void SessionStore::recoverInterrupted(std::int64_t nowUnixMs,
                                      const std::set<std::string>& excluding,
                                      const std::optional<std::set<std::string>>& only) {
    std::lock_guard guard(lock());
    for (const SessionRecord& record : list()) {
        // `excluding` wins over `only`. Without `only` all the remaining records are considered,
        // while an empty set given as `only` matches none.
        if (excluding.count(record.sessionId) != 0) continue;
        if (only && only->count(record.sessionId) == 0) continue;
        const bool active = record.state == "recording" || record.state == "preparing";
        bool abandon = false;
        // Sound still "capturing" is given up whatever the recording's state. Sound in
        // "pending_merge" is given up only if the recording was still active or is not uploadable:
        // state "recording" with "pending_merge" ends as "interrupted" with its sound
        // "unavailable".
        if (record.gameAudio) {
            if (record.gameAudio->status == "capturing") {
                abandon = true;
            } else if (record.gameAudio->status == "pending_merge") {
                // A finished recording still to be merged keeps its game sound.
                if (!active && record.isUploadable()) continue;
                abandon = true;
            }
        }
        if (!active && !abandon) continue;
        // The file goes before the record is changed. If the process ends in between, the old
        // status is still stored and the next run repeats the step.
        if (abandon) removeFile(record.sessionId, gameAudioFileName);
        try {
            update(record.sessionId, [&](SessionRecord& stored) {
                if (active) {
                    stored.state = "interrupted";
                    stored.reason = "process_ended_without_finalization";
                    stored.recorderFinalized = false;
                    stored.recoveredAtUnixMs = nowUnixMs;
                }
                // Tested again because `stored` is freshly read from disk and not the listed copy
                // on which the decision was made.
                if (abandon && stored.gameAudio) {
                    stored.gameAudio->status = "unavailable";
                    stored.gameAudio->reason = "capture_failed";
                }
            });
        } catch (...) {
            hostkit::Log::failure("session-store", "an interrupted recording could not be marked",
                                  std::current_exception());
        }
    }
}

bool SessionStore::releaseUploadedVideo(const std::string& sessionId, std::int64_t nowUnixMs) {
    if (!isSafeComponent(sessionId)) return false;
    std::lock_guard guard(lock());
    const std::optional<SessionRecord> record = read(sessionId);
    // The record is read again under the lock, so a caller's outdated listing cannot cost a
    // recording that is not uploaded its media.
    if (!record || !record->isUploaded()) return false;
    removeFile(sessionId, gameAudioFileName);
    // Measured before the removal, since the size cannot be had afterwards and the record keeps
    // it: a 5000-byte movie leaves localVideoBytes at 5000.
    const std::optional<std::int64_t> bytes = videoBytes(sessionId);
    if (!bytes) return false;
    try {
        const FileDescriptor rootFd = PosixFiles::openDirectory(root_);
        const FileDescriptor folder = PosixFiles::openDirectoryAt(rootFd.get(), sessionId);
        if (!PosixFiles::removeFileAt(folder.get(), videoFileName)) return false;
    } catch (...) {
        return false;
    }
    try {
        update(sessionId, [&](SessionRecord& stored) {
            stored.localVideoDeleted = true;
            stored.localVideoBytes = *bytes;
            stored.localVideoDeletedAtUnixMs = nowUnixMs;
        });
    } catch (...) {
        return false;
    }
    return true;
}

// Does not hold the lock over the loop; each release locks for itself and checks the upload state
// anew. A recording released earlier has no video left, so it stops at the size query and its
// record is not rewritten.
void SessionStore::releaseUploadedVideos(std::int64_t nowUnixMs) {
    for (const SessionRecord& record : list()) {
        if (record.isUploaded()) releaseUploadedVideo(record.sessionId, nowUnixMs);
    }
}

void SessionStore::remove(const std::string& sessionId) {
    if (!isSafeComponent(sessionId)) throw APIError("invalid_request");
    std::lock_guard guard(lock());
    FileDescriptor rootFd;
    try {
        rootFd = PosixFiles::openDirectory(root_);
    } catch (const std::system_error& error) {
        // Without a root there is nothing to remove; other failures, such as denied access, go to
        // the caller.
        if (error.code() == std::errc::no_such_file_or_directory) return;
        throw;
    }
    const std::optional<FileStatus> status = PosixFiles::statusAt(rootFd.get(), sessionId);
    if (!status) return;
    // A link in the recording's place is never followed nor removed.
    if (!status->isDirectory()) throw APIError("invalid_request");
    // By descriptor from here: a folder swapped for a link meanwhile is not followed either.
    PosixFiles::removeTreeAt(rootFd.get(), sessionId);
}

}  // namespace tolvane
