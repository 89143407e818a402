#include "TolvaneCore/Enrollment/SessionTokenVault.hpp"

#include <ostream>

#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Enrollment/EnrollmentStore.hpp"

namespace tolvane {

std::string StoredSessionToken::description() const {
    return "StoredSessionToken(participationId: " + participationId + ")";
}

std::ostream& operator<<(std::ostream& out, const StoredSessionToken& value) {
    return out << value.description();
}

void SessionTokenVault::migrateLegacyToken(EnrollmentStore& store) noexcept {
    try {
        const std::optional<Enrollment> record = store.load();
        if (!record || !record->sessionToken) return;
        if (!record->sessionToken->empty()) {
            const std::optional<StoredSessionToken> held = load();
            if (!held || held->participationId != record->participationId) {
                // The store reads only records of its own server, so the
                // record's origin is the server this token works with. A
                // token saved without it could never be restored.
                try {
                    save(StoredSessionToken{record->participationId, *record->sessionToken,
                                            record->tokenExpiresAtUnixMs, record->origin});
                } catch (...) {
                    hostkit::Log::failure("session",
                                          "the session token could not be moved into the vault",
                                          std::current_exception());
                }
            }
        }
        // update() holds the store's lock across its read and write.
        try {
            store.update([](Enrollment& stored) { stored.sessionToken.reset(); });
        } catch (...) {
            hostkit::Log::failure(
                "session", "the session token could not be cleared from the enrollment record",
                std::current_exception());
        }
    } catch (...) {
        hostkit::Log::failure("session", "moving the session token into the vault failed",
                              std::current_exception());
    }
}

}  // namespace tolvane
