/*
 * Moves the request, control and live-state records between memory and their JSON files in the
 * shared container. Reads go through `readRecord`, which turns a failure into none, and then
 * through the record's own `fromJSON`; writes go through `writeRecord`, which catches nothing.
 * Where a notification is asked for, it is posted after the file is written, so whoever it wakes
 * can read the new record. Only `sendControl` keeps state in memory, shared by all stores of the
 * process.
 */
#include "TolvaneCore/Broadcast/SharedStateStore.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "TolvaneCore/Base/FileIO.hpp"
#include "TolvaneCore/Broadcast/BroadcastLock.hpp"
#include "TolvaneCore/Broadcast/DarwinNotifications.hpp"

namespace tolvane {

namespace {

// Serialises read-number-write of sendControl for every store of the process, and keeps the
// highest number each control file was given by this process.
std::mutex& controlLock() {
    static std::mutex lock;
    return lock;
}

// Touch this map only while holding `controlLock()`. Keys are paths as spelled, and entries last
// as long as the process.
std::map<std::filesystem::path, std::int64_t>& sentSequences() {
    static std::map<std::filesystem::path, std::int64_t> sent;
    return sent;
}

}  // namespace

std::optional<JSONValue> SharedStateStore::readRecord(const std::filesystem::path& file) const {
    try {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        // Checking the size first avoids loading a huge file; the second check below covers a file
        // that grew or was replaced in between.
        if (error || size > maxFileBytes) return std::nullopt;
        const auto bytes = FileIO::readIfPresent(file);
        if (!bytes || bytes->size() > maxFileBytes) return std::nullopt;
        return JSONValue::parse(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SharedStateStore::writeRecord(const JSONValue& record,
                                   const std::filesystem::path& file) const {
    FileIO::ensureDirectory(container_.broadcastDir());
    FileIO::writeAtomically(record.encoded(false), file, 0600);
}

std::optional<RecordingRequest> SharedStateStore::readRequest() const {
    const auto json = readRecord(container_.requestPath());
    return json ? RecordingRequest::fromJSON(*json) : std::nullopt;
}

void SharedStateStore::writeRequest(const RecordingRequest& request) const {
    writeRecord(request.toJSON(), container_.requestPath());
}

void SharedStateStore::clearRequest() const noexcept {
    std::error_code ignored;
    std::filesystem::remove(container_.requestPath(), ignored);
}

BroadcastControl SharedStateStore::readControl() const {
    const auto json = readRecord(container_.controlPath());
    if (!json) return BroadcastControl::initial();
    return BroadcastControl::fromJSON(*json).value_or(BroadcastControl::initial());
}

BroadcastControl SharedStateStore::sendControl(const std::string& sessionId, bool paused, bool stop,
                                               bool notify) const {
    BroadcastControl command;
    {
        std::lock_guard guard(controlLock());
        // A path not seen before starts at 0. The reference lets the number be updated below
        // without a second lookup.
        std::int64_t& sent = sentSequences()[container_.controlPath()];
        // With 4 in the control file, 7 applied and 5 sent, the next number is 8.
        const std::int64_t previous =
            std::max({readControl().sequence, readLive().appliedControlSequence, sent});
        // Tested before adding 1, since signed overflow is undefined behaviour.
        if (previous == std::numeric_limits<std::int64_t>::max()) {
            throw std::system_error(EOVERFLOW, std::generic_category(),
                                    "control sequence exhausted");
        }
        command = BroadcastControl{previous + 1, sessionId, paused, stop};
        writeRecord(command.toJSON(), container_.controlPath());
        // Recorded only after the write returns, so a write that throws leaves the remembered
        // number unchanged.
        sent = command.sequence;
    }
    if (notify) DarwinNotify::post(DarwinNotificationName::control, notificationFolder_);
    return command;
}

BroadcastLiveState SharedStateStore::readLive() const {
    const auto json = readRecord(container_.liveStatePath());
    if (!json) return BroadcastLiveState::idle();
    return BroadcastLiveState::fromJSON(*json).value_or(BroadcastLiveState::idle());
}

void SharedStateStore::writeLive(const BroadcastLiveState& state, bool notify) const {
    writeRecord(state.toJSON(), container_.liveStatePath());
    if (notify) DarwinNotify::post(DarwinNotificationName::state, notificationFolder_);
}

bool SharedStateStore::isBroadcastAlive() const {
    return BroadcastLock::isHeldElsewhere(container_.lockPath());
}

bool SharedStateStore::isBroadcastActive() const {
    // The lock is tested first because a live-state file can outlast the process that wrote it and
    // still read as recording.
    if (!isBroadcastAlive()) return false;
    const auto json = readRecord(container_.liveStatePath());
    if (!json) return false;
    const auto state = BroadcastLiveState::fromJSON(*json);
    return state && state->isLiveOrStarting();
}

}  // namespace tolvane
