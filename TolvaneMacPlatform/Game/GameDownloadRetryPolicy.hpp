#pragma once

#include <cstdint>
#include <exception>
#include <optional>

namespace tolvane {

// When a failed game download is tried again, and after how long.
struct GameDownloadRetryPolicy final {
    GameDownloadRetryPolicy() = delete;

    // Retries after the first attempt: at most four attempts in all.
    static constexpr int autoRetries = 3;
    // Shortest wait, and the wait when the storage named none (seconds).
    static constexpr double wait = 10;
    // A storage's Retry-After is honoured up to two minutes.
    static constexpr double longestWait = 120;

    // Always within 10...120 s.
    static double waitFor(std::optional<std::int64_t> retryAfterSeconds);
    // A GameError whose code is linkExpired.
    static bool isLinkExpired(const std::exception_ptr& error);
    // An expired link, or a transfer that failed without an HTTP answer or with a status that
    // says "later" (403, 408, 429, 5xx). Local write failures (-1) and every other code are
    // final; so is anything that is not a GameError (a cancellation).
    static bool isTransient(const std::exception_ptr& error);
};

}  // namespace tolvane
