/*
 * Holds at most one set of notes per participation in a JSON file and hands it to a
 * caller-supplied send function. Each operation takes the instance's mutex first and the shared
 * file lock second, then reads the whole file and rewrites it if something changed. The deliver
 * method gives up the mutex while sending, so save and discard may run meanwhile. The random id of
 * an entry tells it afterwards whether the stored notes are still the ones it sent.
 */
#include "TolvaneCore/Feedback/SessionNotesOutbox.hpp"

#include <system_error>

#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Base/FileIO.hpp"
#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"

namespace tolvane {

SessionNotesOutbox::SessionNotesOutbox(const std::filesystem::path& directory,
                                       const TimeSource& time)
    : fileURL_(directory / fileName), time_(time) {}

// One lock for all instances, because two of them on the same directory would otherwise read,
// change and rewrite the file over each other's entries. Code that also needs mutex_ takes that
// first; the reverse order could deadlock.
std::mutex& SessionNotesOutbox::fileLock() {
    static std::mutex lock;
    return lock;
}

// The caller must hold fileLock(). An absent file means no entries, but one malformed entry makes
// the whole read throw, so no operation rewrites the file without it.
SessionNotesOutbox::Entries SessionNotesOutbox::read() const {
    auto bytes = FileIO::readIfPresent(fileURL_);
    if (!bytes) return {};
    const JSONValue tree = JSONValue::parse(*bytes);
    const auto* top = tree.objectPtr();
    if (!top) throw FeedbackDecodingError("session notes: not an object");
    Entries entries;
    for (const auto& [participationId, entry] : *top) {
        auto idMember = entry["id"];
        auto idText = idMember ? idMember->stringValue() : std::nullopt;
        auto id = idText ? UUID::parse(*idText) : std::nullopt;
        auto notes = entry["notes"];
        if (!id || !notes) throw FeedbackDecodingError("session notes: not an entry");
        entries.emplace(participationId, Entry{*id, SessionNotes::fromStoredJSON(*notes)});
    }
    return entries;
}

// Replaces the whole file, so entries must hold every participation and not just the changed one.
// The caller holds fileLock() from its read() to this call. An empty map deletes the file, which
// read() later takes as no entries.
void SessionNotesOutbox::write(const Entries& entries) {
    if (entries.empty()) {
        try {
            PosixFiles::removeFile(fileURL_);  // already absent is fine
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "unlink " + fileURL_.string());
        }
        return;
    }
    JSONValue::Object top;
    for (const auto& [participationId, entry] : entries) {
        top.emplace(participationId, JSONValue::Object{{"id", entry.id.uppercaseString()},
                                                       {"notes", entry.notes.storedJSON()}});
    }
    FileIO::ensureDirectory(fileURL_.parent_path());
    FileIO::writeAtomically(JSONValue(std::move(top)).encoded(), fileURL_, 0600);
}

// Needs both mutex_ and fileLock() held by the caller. It reads the file again because it may have
// changed since the entry was copied: if A was sent and save() has stored B under a new id, B
// stays.
void SessionNotesOutbox::remove(const Entry& delivered, const std::string& participationId) {
    Entries entries = read();
    auto it = entries.find(participationId);
    // New notes saved while the send ran stay for the next delivery.
    if (it == entries.end() || it->second.id != delivered.id) return;
    entries.erase(it);
    write(entries);
    lastAttempts_.erase(participationId);
}

std::optional<SessionNotes> SessionNotesOutbox::pending(const std::string& participationId) {
    std::lock_guard actor(mutex_);
    std::lock_guard file(fileLock());
    const Entries entries = read();
    auto it = entries.find(participationId);
    if (it == entries.end()) return std::nullopt;
    return it->second.notes;
}

SessionNotes SessionNotesOutbox::save(const std::string& participationId,
                                      std::map<std::string, std::int64_t> answers,
                                      std::optional<std::string> comment) {
    std::lock_guard actor(mutex_);
    // Built before the file lock is taken, so invalid input throws without touching the disk.
    SessionNotes notes(std::move(answers), std::move(comment),
                       feedback_time::fromUnixMs(time_.unixMs()));
    std::lock_guard file(fileLock());
    Entries entries = read();
    auto it = entries.find(participationId);
    // The time is left out of the comparison, since it would differ on nearly every call. Keeping
    // the old entry also keeps its id, so a send already under way can still remove it.
    if (it != entries.end() && it->second.notes.answers() == notes.answers() &&
        it->second.notes.comment() == notes.comment()) {
        return it->second.notes;
    }
    entries.insert_or_assign(participationId, Entry{UUID::random(), notes});
    write(entries);
    // New notes do not inherit the wait of those they replace: a failed attempt 5 s ago no longer
    // holds up deliver().
    lastAttempts_.erase(participationId);
    return notes;
}

void SessionNotesOutbox::discard(const std::string& participationId) {
    std::lock_guard actor(mutex_);
    std::lock_guard file(fileLock());
    Entries entries = read();
    if (entries.erase(participationId) == 0) return;
    write(entries);
    lastAttempts_.erase(participationId);
}

// Goes through the reasons not to send, from cheapest to last, then sends without locks and
// settles the entry by the outcome. With preserveOnFailure, a closed participation, an expired
// session or a failed send throws and the notes stay stored.
SessionNotesOutbox::DeliveryResult SessionNotesOutbox::deliver(const Enrollment& enrollment,
                                                               bool ignoringRetryGap,
                                                               bool preserveOnFailure,
                                                               const Send& send,
                                                               std::stop_token stop) {
    const std::string& participationId = enrollment.participationId;
    std::unique_lock actor(mutex_);
    if (stop.stop_requested()) return DeliveryResult::idle;
    // A second call for the same participation during a send returns at once, which prevents a
    // double post; other participations can still be delivered.
    if (sending_.count(participationId) != 0) return DeliveryResult::idle;
    std::optional<Entry> entry;
    {
        std::lock_guard file(fileLock());
        Entries entries = read();
        auto it = entries.find(participationId);
        if (it != entries.end()) entry = it->second;
    }
    if (!entry) return DeliveryResult::idle;

    std::optional<std::string> terminal;
    // Withdrawal wins over expiry. An expiry of 0 or less means none is checked, and a token
    // expiring exactly now still counts as valid.
    if (enrollment.withdrawn) {
        terminal = "participation_closed";
    } else if (enrollment.tokenExpiresAtUnixMs > 0 &&
               enrollment.tokenExpiresAtUnixMs < time_.unixMs()) {
        terminal = "session_expired";
    }
    if (terminal) {
        if (preserveOnFailure) throw APIError(*terminal);
        std::lock_guard file(fileLock());
        remove(*entry, participationId);
        return DeliveryResult::dropped;
    }

    const std::string token = enrollment.sessionToken
                                  ? Unicode::trimmingWhiteSpace(*enrollment.sessionToken)
                                  : std::string();
    if (token.empty()) return DeliveryResult::idle;

    const std::int64_t now = time_.elapsedMs();
    // With the last attempt at 100000 ms, a call at 129999 is idle and one at 130000 goes on.
    if (!ignoringRetryGap) {
        auto last = lastAttempts_.find(participationId);
        if (last != lastAttempts_.end() && now - last->second < retryGapMs)
            return DeliveryResult::idle;
    }
    // Set before the send, so the gap runs from the start of an attempt, and also when the gap was
    // ignored.
    lastAttempts_[participationId] = now;
    sending_.insert(participationId);

    // Kept rather than handled in the catch block, so that mutex_ is held again before any shared
    // state is touched.
    std::exception_ptr failure;
    actor.unlock();
    try {
        send(token, entry->notes);
    } catch (...) {
        failure = std::current_exception();
    }
    actor.lock();

    // Clears the sending mark on every way out, including a throw from remove(). Declared after
    // actor, it is destroyed first, while mutex_ is still held.
    struct LeaveSending {
        std::set<std::string>& sending;
        const std::string& id;
        ~LeaveSending() { sending.erase(id); }
    } leave{sending_, participationId};

    if (!failure) {
        std::lock_guard file(fileLock());
        remove(*entry, participationId);
        return DeliveryResult::sent;
    }
    if (preserveOnFailure) std::rethrow_exception(failure);
    const std::string code = ErrorMapping::code(failure);
    // These four codes drop the notes; any other failure keeps them for a later attempt.
    if (code == "session_expired" || code == "participation_closed" || code == "invalid_request" ||
        code == "upgrade_required") {
        std::lock_guard file(fileLock());
        remove(*entry, participationId);
        return DeliveryResult::dropped;
    }
    return DeliveryResult::retryLater;
}

}  // namespace tolvane
