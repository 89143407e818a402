#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tolvane {

class EnrollmentStore;

// A session token kept across launches by a vault. Every printed form shows
// the participation id only: never the token, its expiry or its server.
struct StoredSessionToken {
    std::string participationId;
    std::string token;
    std::int64_t expiresAtUnixMs = 0;   // 0 or less: no expiry known
    std::optional<std::string> origin;  // the ServerConfig origin it belongs to

    friend bool operator==(const StoredSessionToken&, const StoredSessionToken&) = default;

    // "StoredSessionToken(participationId: <id>)".
    std::string description() const;
};

std::ostream& operator<<(std::ostream& out, const StoredSessionToken& value);

// Where a platform that has protected storage keeps the session token. The
// recorder session calls it one call at a time; the desktop runs without one.
class SessionTokenVault {
public:
    virtual ~SessionTokenVault() = default;

    virtual std::optional<StoredSessionToken> load() = 0;
    // Replaces any earlier token; throws when it cannot.
    virtual void save(const StoredSessionToken& token) = 0;
    virtual void clear() noexcept = 0;

    // Moves a token left in the enrollment record into the vault (unless the
    // vault already holds one for that participation) and removes it from
    // the record, whatever the vault did. The token keeps the record's
    // origin, so the session can still restore it for that server. Reports
    // nothing.
    void migrateLegacyToken(EnrollmentStore& store) noexcept;
};

}  // namespace tolvane
