#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/URL.hpp"

namespace tolvane {

struct GameDownloadProgress {
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    double bytesPerSecond = 0;

    friend bool operator==(const GameDownloadProgress&, const GameDownloadProgress&) = default;
};

// Writes and hashes received chunks, refusing anything past the published size. The descriptor
// is not owned.
struct DownloadSink {
    int fd = -1;
    std::int64_t limit = 0;
    std::int64_t received = 0;
    SHA256 hash;

    // Throws GameError: checksumFailed when the chunk would pass `limit` (nothing is written),
    // diskSpace or downloadFailed (status -1) when the write fails. Nothing is hashed or counted
    // for a failed write.
    void append(std::string_view chunk);
};

// The session setup and redirect reading shared by every anonymous download (no cookies, cache
// or credentials: HostKit's session keeps none of them anyway).
struct AnonymousHTTP final {
    AnonymousHTTP() = delete;

    static std::shared_ptr<HttpSession> session(double timeoutSeconds);
    // The "Location" of a reply from `base`, resolved to an absolute URL; none when absent or
    // unusable.
    static std::optional<URL> redirectTarget(const URL& base, const HttpHeaders& headers);
};

// The one download path: one GET of a published file straight into an open descriptor that
// succeeds only when the file is exactly the published one (size, SHA-256, no content coding,
// no redirect unless allowed, an unexpired link). A watchdog on its own timer ends a transfer
// on which no byte arrived for the stall limit; cancelling `stop` ends it at once.
struct VerifiedDownload final {
    VerifiedDownload() = delete;

    using UnixMsClock = std::function<std::int64_t()>;
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::optional<std::int64_t> expiresAt;  // Unix ms
        double stallTimeout = 60;               // seconds without a received byte
        UnixMsClock now = wallClockMs;
        std::function<void(const GameDownloadProgress&)> progress;
        // May this redirect target be followed, given the number already followed? Default: never.
        std::function<bool(const URL&, int)> allowsRedirect;
        // Default: AnonymousHTTP::session.
        std::shared_ptr<HttpSession> session;
        // The clock of the stall watchdog and of the progress throttle.
        MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
    };

    // Writes sequentially to `fd` (never seeks, truncates or closes it) and leaves a partial file
    // behind on failure. Throws GameError, or CancellationError when `stop` was asked to stop
    // before any failure was recorded.
    static void run(const URL& url, std::int64_t bytes, std::string_view sha256, int fd,
                    const Options& options, std::stop_token stop = {});

    static std::int64_t wallClockMs();
    // The watchdog's period: a quarter of the stall limit within 0.05...1 s.
    static std::chrono::milliseconds watchdogPeriod(double stallTimeout);
};

}  // namespace tolvane
