#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "HostKit/Dispatch/MonotonicNow.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Transfer/VerifiedTransferError.hpp"

namespace tolvane {

// The one download engine: one GET of a published file straight into an open descriptor that
// succeeds only when the file is exactly the published one (the size from the first header on,
// SHA-256, no content coding, no redirect unless allowed). A watchdog on its own thread ends a
// transfer on which no byte arrived for the stall limit; cancelling `stop` ends it at once.
struct VerifiedTransfer final {
    VerifiedTransfer() = delete;

    using Digest = std::array<std::uint8_t, 32>;

    struct Options {
        double stallTimeoutSeconds = 60;  // seconds without a received byte
        std::optional<std::chrono::milliseconds> totalTimeout;
        // May this redirect target be followed, given the number already followed? None: never.
        std::function<bool(const URL&, int)> allowsRedirect;
        // (received, total) bytes: once with 0 when the headers were accepted, then after every
        // written chunk; called on the transfer's thread.
        std::function<void(std::int64_t, std::int64_t)> progress;
        // None: a fresh session of HostKit's defaults.
        std::shared_ptr<HttpSession> session;
        // The clock of the stall watchdog.
        MonotonicNow monotonic = steadyNow;
        // The watchdog thread's name (the kernel keeps 15 bytes).
        std::string watchdogName = "dl-watchdog";
    };

    // Writes sequentially to `fd` (never seeks, truncates or closes it) and leaves a partial file
    // behind on failure. Throws VerifiedTransferError, or CancellationError when `stop` was asked
    // to stop before any failure was recorded.
    static void run(const URL& url, std::int64_t bytes, const Digest& sha256, int fd,
                    const Options& options, std::stop_token stop = {});

    // The watchdog's period: a quarter of the stall limit within 0.05...1 s.
    static std::chrono::milliseconds watchdogPeriod(double stallTimeoutSeconds);
    // The "Location" of a reply from `base`, resolved to an absolute URL; none when absent or
    // unusable.
    static std::optional<URL> redirectTarget(const URL& base, const HttpHeaders& headers);
};

}  // namespace tolvane
