#pragma once

#include <cstdint>
#include <exception>

namespace tolvane {

// Remembers, on the monotonic clock, until when checks are paused after the
// platform asked for a pause.
struct RetryAfterGate {
    // The pause after a rate limit that carries no usable Retry-After.
    static constexpr std::int64_t defaultSeconds = 10;
    // The longest pause ever recorded: one hour.
    static constexpr std::int64_t maximumSeconds = 3600;

    // Checks are blocked while the monotonic clock reads less than this.
    std::int64_t blockedUntilElapsedMs = 0;

    bool isBlocked(std::int64_t elapsedMs) const { return elapsedMs < blockedUntilElapsedMs; }
    std::int64_t remainingMs(std::int64_t elapsedMs) const;
    // (Re)starts a pause when the error asks for one; a shorter pause never
    // shortens a longer one already running. False when it asks for none.
    bool record(const std::exception_ptr& error, std::int64_t elapsedMs);
    void reset() { blockedUntilElapsedMs = 0; }

    friend bool operator==(const RetryAfterGate&, const RetryAfterGate&) = default;
};

}  // namespace tolvane
