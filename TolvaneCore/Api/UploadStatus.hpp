#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// One part that the platform already holds.
struct UploadPartState {
    std::int64_t partNumber = 0;                // as reported; the worker numbers parts from 1
    std::int64_t size = 0;                      // bytes held
    std::optional<std::string> checksumSha256;  // base64, unchanged, when reported

    friend bool operator==(const UploadPartState&, const UploadPartState&) = default;
};

// The platform's view of one upload.
struct UploadStatus {
    std::string uploadId;  // always passes UploadPolicy::isValidUploadId
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    std::string state;                   // the platform's word, any string
    std::vector<UploadPartState> parts;  // in reply order
    bool verified = false;
    std::optional<std::int64_t> measuredDurationMs;
    std::int64_t acceptedActiveMs = 0;

    friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

}  // namespace tolvane
