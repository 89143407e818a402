#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tolvane {

// Upload progress of the recording being sent.
struct SendProgress {
    struct Retry {
        std::int64_t attempt = 0;
        std::int64_t total = 0;
        std::int64_t waitSeconds = 0;
        friend bool operator==(const Retry&, const Retry&) = default;
    };

    // Clamped into 0...100.
    SendProgress(std::int64_t percent, std::optional<Retry> retry = std::nullopt)
        : percent(std::clamp<std::int64_t>(percent, 0, 100)), retry(retry) {}

    std::int64_t percent;
    std::optional<Retry> retry;

    // Every byte is up and no retry waits: the screen shows "verifying".
    bool isVerifying() const { return percent >= 100 && !retry; }

    friend bool operator==(const SendProgress&, const SendProgress&) = default;
};

}  // namespace tolvane
