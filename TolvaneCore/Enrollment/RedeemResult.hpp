#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The checked reply of redeem. The token is a bearer credential: every
// printed form shows the participation id only.
struct RedeemResult {
    std::string sessionToken;               // as received; at most 1024 UTF-8 bytes, not blank
    std::int64_t tokenExpiresAtUnixMs = 0;  // 0 when the reply carries none
    std::string participationId;            // trimmed, never empty
    JSONValue enrollment;                   // always an object

    friend bool operator==(const RedeemResult&, const RedeemResult&) = default;

    // "RedeemResult(participationId: <id>)".
    std::string description() const {
        return "RedeemResult(participationId: " + participationId + ")";
    }
};

std::ostream& operator<<(std::ostream& out, const RedeemResult& value);

}  // namespace tolvane
