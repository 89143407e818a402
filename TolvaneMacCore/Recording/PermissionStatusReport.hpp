#pragma once

#include <string>

#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"

namespace tolvane {

// The one line of JSON that "--permissions-status" prints: the process's
// permissions, bundle identifier and signing kind.
struct PermissionStatusReport {
    PermissionSnapshot snapshot;
    std::string bundleId;  // "unknown" when the bundle has none
    std::string signing;   // "unknown", "unsigned", "adhoc", "developer" or "stable-local"

    // Compact, keys sorted ("bundleId", "microphone", "screenRecording",
    // "signing"), "/" not escaped, no trailing line break. Bytes that are not
    // UTF-8 become U+FFFD.
    std::string jsonLine() const;

    friend bool operator==(const PermissionStatusReport&, const PermissionStatusReport&) = default;
};

}  // namespace tolvane
