#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>

namespace tolvane {

// Which upload errors earn another attempt, and how long to wait first.
// Stateless; safe from any thread.
struct UploadRetryPolicy final {
    UploadRetryPolicy() = delete;

    // Automatic retries after the first attempt.
    static constexpr int autoRetries = 3;
    // Seconds to wait before retry 1, 2 and 3.
    static constexpr std::array<std::int64_t, 3> waitsSeconds{10, 30, 60};
    // A server's Retry-After is honoured up to five minutes.
    static constexpr std::int64_t longestWaitSeconds = 300;

    // The wait before the next retry after `retriesDone` retries; absent
    // once all three are spent. A longer Retry-After wins, capped at 300 s.
    static std::optional<std::int64_t> waitSeconds(std::int64_t retriesDone,
                                                   std::optional<std::int64_t> retryAfterSeconds);
    // Network failures, failed verifications, 408, 429 and 5xx; never a
    // cancellation, an unexpected error, a terminal code, 401 or 426.
    static bool isTransient(const std::exception& error);
    static bool isTransient(const std::exception_ptr& error);
};

}  // namespace tolvane
