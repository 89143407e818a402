#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"

namespace tolvane {

// Why a recording stopped. The wire strings go into manifests, reports and
// upload metadata, so they are a contract (note "grace_expired" for the time
// limit and "capture_revoked" for a lost permission).
enum class StopReason {
    userStop,
    timeLimit,
    pauseTimeout,
    permissionRevoked,
    writerError,
    processInterrupted,
    maxSize,
    storageLow,
    streamError,
    appExited,
    formatChanged,
};

namespace stop_reason {

inline constexpr std::array<StopReason, 11> allCases = {
    StopReason::userStop,          StopReason::timeLimit,     StopReason::pauseTimeout,
    StopReason::permissionRevoked, StopReason::writerError,   StopReason::processInterrupted,
    StopReason::maxSize,           StopReason::storageLow,    StopReason::streamError,
    StopReason::appExited,         StopReason::formatChanged,
};

std::string_view rawValue(StopReason reason);
// Exact, case-sensitive match of a wire string; none for anything else.
std::optional<StopReason> fromRawValue(std::string_view raw);

// The clip counts as a completed recording.
constexpr bool isCompletion(StopReason r) {
    return r == StopReason::userStop || r == StopReason::timeLimit ||
           r == StopReason::pauseTimeout || r == StopReason::maxSize;
}
// The game stays open for a further clip.
constexpr bool keepsGameForContinuation(StopReason r) {
    return r == StopReason::pauseTimeout || r == StopReason::maxSize;
}
// "completed" or "interrupted".
constexpr std::string_view terminalState(StopReason r) {
    return isCompletion(r) ? "completed" : "interrupted";
}

// A stream failure while a permission is missing is reported as the revoked permission.
StopReason attributed(StopReason reason, const PermissionSnapshot& permissions);

}  // namespace stop_reason

// Holds the first automatic stop reason of one recording; later ones are ignored.
struct AutoStop {
    std::optional<StopReason> reason;

    // True exactly when this call stored the reason.
    bool raise(StopReason r) {
        if (reason) return false;
        reason = r;
        return true;
    }

    // A dead game wins over a failed stream.
    static std::optional<StopReason> decide(bool gameAlive, bool streamFailed) {
        if (!gameAlive) return StopReason::appExited;
        if (streamFailed) return StopReason::streamError;
        return std::nullopt;
    }

    friend bool operator==(const AutoStop&, const AutoStop&) = default;
};

}  // namespace tolvane

template <>
struct std::hash<tolvane::StopReason> {
    std::size_t operator()(tolvane::StopReason r) const noexcept {
        return std::hash<std::string_view>{}(tolvane::stop_reason::rawValue(r));
    }
};
