#pragma once

#include <cstdint>
#include <optional>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// File-size and free-space thresholds of a recording, in bytes; the same
// values as the recording policy's.
struct StopPolicy final {
    StopPolicy() = delete;

    static constexpr std::int64_t maxFileBytes = RecordingPolicy::maxFileBytes;
    static constexpr std::int64_t minFreeBytesWhileRecording =
        RecordingPolicy::minFreeBytesWhileRecording;
    static constexpr std::int64_t minFreeBytesToStart = RecordingPolicy::minFreeBytesToStart;

    // The size test comes first: a full-size file stops with maxSize even on a
    // low disk. An unknown free-space figure never stops a recording.
    static std::optional<StopReason> decide(std::int64_t fileBytes,
                                            std::optional<std::int64_t> freeBytes) {
        if (fileBytes >= maxFileBytes) return StopReason::maxSize;
        if (freeBytes && *freeBytes < minFreeBytesWhileRecording) return StopReason::storageLow;
        return std::nullopt;
    }

    static bool canStart(std::int64_t freeBytes) { return freeBytes >= minFreeBytesToStart; }
};

}  // namespace tolvane
