#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "HostKit/Dispatch/MonotonicNow.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

struct GameDownloadProgress {
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    double bytesPerSecond = 0;

    friend bool operator==(const GameDownloadProgress&, const GameDownloadProgress&) = default;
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

// The game's and the updater's download: VerifiedTransfer (size, SHA-256, no content coding, no
// redirect unless allowed, one stall watchdog) plus an unexpired link, throttled progress with
// a rate, and its failures as GameError.
struct VerifiedDownload final {
    VerifiedDownload() = delete;

    using UnixMsClock = UnixMsNow;
    using MonotonicClock = MonotonicNow;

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
        MonotonicClock monotonic = steadyNow;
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
