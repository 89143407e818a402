#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Feedback/SessionNotes.hpp"

namespace tolvane {

// Keeps saved notes on disk ("session-notes.json", one entry per
// participation) until the platform has recorded them. An actor: one mutex
// serialises its operations and is released while `send` is on the
// network; the file itself is guarded by one lock shared by every instance.
class SessionNotesOutbox final {
public:
    enum class DeliveryResult { idle, sent, dropped, retryLater };

    // Posts the notes with the trimmed session token; returning means recorded.
    using Send = std::function<void(const std::string& token, const SessionNotes& notes)>;

    // A failed send holds the participation's notes back for 30 s.
    static constexpr std::int64_t retryGapMs = 30'000;
    static constexpr const char* fileName = "session-notes.json";

    SessionNotesOutbox(const std::filesystem::path& directory, const TimeSource& time);
    SessionNotesOutbox(const SessionNotesOutbox&) = delete;
    SessionNotesOutbox& operator=(const SessionNotesOutbox&) = delete;

    std::optional<SessionNotes> pending(const std::string& participationId);
    // Validates (APIError "invalid_request") and stores the notes; the same
    // answers and comment again keep the stored notes and their time.
    SessionNotes save(const std::string& participationId,
                      std::map<std::string, std::int64_t> answers,
                      std::optional<std::string> comment);
    void discard(const std::string& participationId);

    // One delivery attempt; reads only the participation id, token, token
    // expiry and withdrawal of the enrollment.
    DeliveryResult deliver(const Enrollment& enrollment, bool ignoringRetryGap,
                           bool preserveOnFailure, const Send& send, std::stop_token stop = {});

private:
    struct Entry {
        UUID id;
        SessionNotes notes;
    };
    using Entries = std::map<std::string, Entry>;

    static std::mutex& fileLock();
    Entries read() const;
    void write(const Entries& entries);
    void remove(const Entry& delivered, const std::string& participationId);

    std::filesystem::path fileURL_;
    const TimeSource& time_;

    std::mutex mutex_;  // the actor's lock; never held while `send` runs
    std::map<std::string, std::int64_t> lastAttempts_;
    std::set<std::string> sending_;
};

}  // namespace tolvane
