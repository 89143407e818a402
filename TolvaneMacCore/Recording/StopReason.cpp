/*
 * Maps stop reasons to their wire strings and back, and corrects a stream failure that a lost
 * permission explains. The switch in rawValue is the one table of strings: fromRawValue searches
 * it through allCases, so a new reason needs both a case here and an entry in that array to be
 * readable again.
 */
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane::stop_reason {

std::string_view rawValue(StopReason reason) {
    switch (reason) {
        case StopReason::userStop:
            return "user_stop";
        case StopReason::timeLimit:
            return "grace_expired";
        case StopReason::pauseTimeout:
            return "pause_timeout";
        case StopReason::permissionRevoked:
            return "capture_revoked";
        case StopReason::writerError:
            return "writer_error";
        case StopReason::processInterrupted:
            return "process_interrupted";
        case StopReason::maxSize:
            return "max_size";
        case StopReason::storageLow:
            return "storage_low";
        case StopReason::streamError:
            return "stream_error";
        case StopReason::appExited:
            return "app_exited";
        case StopReason::formatChanged:
            return "format_changed";
    }
    // Reached only by a value that is none of the enumerators, for example one cast from an
    // integer.
    return "";
}

std::optional<StopReason> fromRawValue(std::string_view raw) {
    for (const StopReason r : allCases) {
        if (rawValue(r) == raw) return r;
    }
    return std::nullopt;
}

StopReason attributed(StopReason reason, const PermissionSnapshot& permissions) {
    // Both permissions have to hold for a stream error to stand: with screen recording granted but
    // the microphone in any state other than authorized, the result is still permissionRevoked. A
    // writerError passes unchanged whatever the permissions are.
    if (reason == StopReason::streamError &&
        !(permissions.screenRecording && permissions.microphone == MicrophoneState::authorized)) {
        return StopReason::permissionRevoked;
    }
    return reason;
}

}  // namespace tolvane::stop_reason
