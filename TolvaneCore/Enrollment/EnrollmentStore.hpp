#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Enrollment/RedeemResult.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// Keeps the mobile recorder's one enrollment record in "enrollment.json".
// Every operation reads the file, changes the record and writes it back
// whole under one process-wide lock; nothing is cached.
//
// The record can hold a session token. The file is written 0600 inside a
// 0700 folder that is kept out of backups, through an atomic private write,
// so no other user can read it at any moment and a crash leaves either the
// old or the new record.
class EnrollmentStore final {
public:
    static constexpr const char* fileName = "enrollment.json";

    // `origin` (ServerConfig::origin) binds the store to one server: records
    // of any other origin read as absent, and writes stamp this one.
    EnrollmentStore(std::filesystem::path directory, std::optional<std::string> origin);

    std::filesystem::path filePath() const { return directory_ / fileName; }

    // Nothing for a missing, unreadable or undecodable file, another schema
    // version, a view that is not an object, or another origin. Never
    // changes or removes the file.
    std::optional<Enrollment> load() const;

    // The operations below throw the failure of folder creation, encoding or
    // the atomic write (std::system_error); the earlier file stays intact.
    Enrollment saveRedeemed(const RedeemResult& redeemed);
    void saveRecorderView(const JSONValue& raw, const EnrollmentView& view, bool redeemed);
    std::optional<Enrollment> saveView(const JSONValue& raw);
    // Applies `change` to the stored record and writes it; nothing (and no
    // write) when no record is stored.
    std::optional<Enrollment> update(const std::function<void(Enrollment&)>& change);
    std::optional<Enrollment> markIntroSeen();
    std::optional<Enrollment> setRecordMore(bool recordMore);
    std::optional<Enrollment> beginSubmit();
    std::optional<Enrollment> cancelSubmit();
    std::optional<Enrollment> saveReceipt(const JSONValue& receipt);
    bool markGuideDone(const std::string& participationId,
                       const std::optional<std::string>& recordingContextId,
                       const std::string& sha256);
    std::optional<Enrollment> markCodeRejected(const std::string& reason);
    std::optional<Enrollment> markWithdrawn();

    // These swallow every failure.
    void setRecordingClosure(const std::string& reason) noexcept;
    // Removes a record that belongs to no or another origin, or does not
    // decode; true when it tried to. False without an origin of our own.
    bool discardForeign() noexcept;
    void clear() noexcept;

private:
    void save(const Enrollment& record) const;
    // Reentrant: every operation calls load(), and saveView() calls update().
    static std::recursive_mutex& lock();

    std::filesystem::path directory_;
    std::optional<std::string> origin_;
};

}  // namespace tolvane
