#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// The check every granted part passes before one byte of a recording leaves
// the machine: only the two headers object storage needs, and either an
// HTTPS object-storage address whose key names a recording, or (DEV storage
// fixture) plain HTTP to 127.0.0.1 on the fixture's port. Pure and stateless.
struct UploadStoragePolicy final {
    UploadStoragePolicy() = delete;

    // Throws APIError "invalid_response" (no status, no details) on refusal.
    static void validate(const URL& url, const std::map<std::string, std::string>& headers,
                         std::optional<std::int64_t> fixturePort);

    // At least three prefix segments of [A-Za-z0-9._-]+, then
    // "session-" or "check-", a lower-case 8-4-4-4-12 UUID and ".mp4".
    static bool isRecordingKey(const std::vector<std::string>& segments);
};

}  // namespace tolvane
