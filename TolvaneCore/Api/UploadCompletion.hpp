#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// The platform's verification of a completed upload.
struct UploadCompletion {
    std::string state;
    bool verified = false;
    std::int64_t videoBytes = 0;
    std::optional<std::string> checksumSha256;  // trimmed; absent when missing or blank
    std::optional<std::int64_t> measuredDurationMs;
    std::int64_t acceptedActiveMs = 0;

    friend bool operator==(const UploadCompletion&, const UploadCompletion&) = default;
};

}  // namespace tolvane
