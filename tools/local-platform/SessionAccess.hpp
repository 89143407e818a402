#pragma once

// Helpers the session and feedback route groups share: the clock, safe JSON
// member reads, the app version comparison, the identifier form and the
// bearer token check.

#include <cstdint>
#include <string>

#include "LocalPlatform.hpp"

namespace tolvane::local_platform {

// Milliseconds since the Unix epoch, from the wall clock.
std::int64_t nowUnixMs();

// A member of a JSON object, or null: nlohmann's const operator[] must
// never meet a missing key.
const nlohmann::json& at(const nlohmann::json& object, const char* key);

// Dotted numeric versions: "2.10" is newer than "2.9"; missing parts are 0.
bool olderThan(const std::string& version, const std::string& minimum);

// A UUID in its 36-character form with lower-case hex digits only.
bool isLowerUUID(const std::string& text);

// The participation behind a live bearer token, or nullptr after an error
// reply: 401 session_expired for an unknown or expired token or a
// participation that is gone, 410 participation_closed for a closed one.
// The app version is the caller's to check first. Caller holds the mutex.
nlohmann::json* liveSessionParticipation(LocalPlatform& platform, const httplib::Request& req,
                                         httplib::Response& res);

}  // namespace tolvane::local_platform
