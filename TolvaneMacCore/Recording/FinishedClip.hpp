#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// What the capture side reports once a recording has been sealed.
struct FinishedClip {
    std::int64_t durationMs = 0;  // recorded time without pauses
    std::int64_t pausedMs = 0;
    std::string filePath;
    std::int64_t fileBytes = 0;
    bool hasVideo = false;  // the file has a readable video track
    bool hadErrors = false;

    friend bool operator==(const FinishedClip&, const FinishedClip&) = default;
};

}  // namespace tolvane
