#pragma once

#include <optional>
#include <string>

namespace tolvane {

// Progress of the clip being uploaded, as the session publishes it.
struct UploadProgress {
    // Present while a failed transfer waits for its next try.
    struct Retry {
        int attempt = 0;      // the retry being waited for, from 1
        int total = 0;        // retries allowed
        int waitSeconds = 0;  // length of the wait

        friend bool operator==(const Retry&, const Retry&) = default;
    };

    std::string clipId;
    int percent = 0;  // 0...100
    std::optional<Retry> retry;

    friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

}  // namespace tolvane
