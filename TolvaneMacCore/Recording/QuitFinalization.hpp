#pragma once

#include <cstdint>
#include <optional>

#include "TolvaneMacCore/Base/Saturating.hpp"

namespace tolvane {

// How a quit waits for a running recording to finalise: idle, then
// finalising (deadline set) at the first quit while recording, then released
// once the recording has closed or the deadline has passed. It never returns
// to idle.
struct QuitFinalization {
    enum class Request { terminate, startFinalizing, wait };

    explicit QuitFinalization(std::int64_t timeoutMs) : timeoutMs(timeoutMs) {}

    std::int64_t timeoutMs;
    std::optional<std::int64_t> deadlineMs;  // on the caller's clock
    bool canTerminate = false;

    bool isFinalizing() const { return deadlineMs.has_value(); }

    Request request(bool hasRecording, std::int64_t nowMs) {
        if (canTerminate) return Request::terminate;
        if (!deadlineMs) {
            if (!hasRecording) return Request::terminate;
            deadlineMs = saturating::add(nowMs, timeoutMs);
            return Request::startFinalizing;
        }
        return Request::wait;
    }

    bool readyToTerminate(bool hasRecording, std::int64_t nowMs) {
        if (!deadlineMs) return false;
        if (hasRecording && nowMs < *deadlineMs) return false;
        canTerminate = true;
        return true;
    }

    friend bool operator==(const QuitFinalization&, const QuitFinalization&) = default;
};

}  // namespace tolvane
