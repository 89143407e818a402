/*
 * Downloads a game package into an open descriptor by way of VerifiedTransfer, adding link expiry,
 * throttled progress and GameError codes. VerifiedDownload::run checks the metadata and the expiry
 * before any transfer, fills in default clocks and a session where the options give none, and
 * passes transfer failures through gameError. Two clocks are kept apart: wall time is compared
 * with the expiry, monotonic time measures the download rate.
 */
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

#include <algorithm>
#include <system_error>

#include "HostKit/Crypto/Hex.hpp"
#include "TolvaneCore/Transfer/VerifiedTransfer.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"

namespace tolvane {

namespace {

constexpr auto resourceTimeout = std::chrono::hours(2);  // for the whole file
constexpr auto progressInterval = std::chrono::milliseconds(100);

using Reason = VerifiedTransferError::Reason;

// Sorts transfer failures by what the caller can act on: a body that is not the announced one
// becomes checksumFailed, and what has no code of its own becomes downloadFailed. `linkExpired`
// must be judged at the time of the failure, not at the start.
GameError gameError(const VerifiedTransferError& failure, bool linkExpired) {
    switch (failure.reason) {
        case Reason::encodedBody:
        case Reason::wrongLength:
        case Reason::oversize:
        case Reason::hashMismatch:
            return GameError(GameErrorCode::checksumFailed, failure.what());
        case Reason::writeFailed: {
            if (!failure.writeError) {
                return GameError(GameErrorCode::downloadFailed, failure.what(), -1);
            }
            const GameError mapped = GameFiles::error(std::system_error(failure.writeError),
                                                      GameErrorCode::archiveInvalid);
            // Only a full disk keeps its own code; any other mapped code turns into
            // downloadFailed, though the mapped reason is kept.
            return GameError(mapped.code == GameErrorCode::diskSpace
                                 ? GameErrorCode::diskSpace
                                 : GameErrorCode::downloadFailed,
                             mapped.reason, -1);
        }
        case Reason::refused:
            // A 403 alone does not prove expiry, since a server may refuse for other reasons.
            // Before the expiry time it falls through and is reported as downloadFailed with its
            // status.
            if (failure.status == 403 && linkExpired) {
                return GameError(GameErrorCode::linkExpired, "the download link has expired", 403);
            }
            [[fallthrough]];
        case Reason::redirect:
            return GameError(GameErrorCode::downloadFailed, failure.what(), failure.status,
                             failure.retryAfterSeconds);
        case Reason::stalled:
        case Reason::notHTTP:
        case Reason::connection:
        case Reason::truncated:
            break;
    }
    return GameError(GameErrorCode::downloadFailed, failure.what());
}

}  // namespace

std::shared_ptr<HttpSession> AnonymousHTTP::session(double timeoutSeconds) {
    HttpSession::Options options;
    // The floor keeps a zero or negative timeout at 1 ms; 2.5 seconds becomes 2500 ms.
    options.defaultIdleTimeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(0.001, timeoutSeconds) * 1000));
    return HttpSession::make(options);
}

std::optional<URL> AnonymousHTTP::redirectTarget(const URL& base, const HttpHeaders& headers) {
    return VerifiedTransfer::redirectTarget(base, headers);
}

// This clock follows changes to the system time, so it suits comparison with a Unix timestamp but
// not measuring elapsed time.
std::int64_t VerifiedDownload::wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::milliseconds VerifiedDownload::watchdogPeriod(double stallTimeout) {
    return VerifiedTransfer::watchdogPeriod(stallTimeout);
}

void VerifiedDownload::run(const URL& url, std::int64_t bytes, std::string_view sha256, int fd,
                           const Options& options, std::stop_token stop) {
    // sha256Bytes below relies on this check, as it expects a digest already known to be 64
    // lower-case hex digits.
    if (bytes < 1 || !Hex::isLowerHex64(sha256)) {
        throw GameError(GameErrorCode::invalidPackage, "the download metadata is not valid");
    }
    const auto now = options.now ? options.now : UnixMsClock(wallClockMs);
    const MonotonicNow monotonic = options.monotonic ? options.monotonic : MonotonicNow(steadyNow);
    // Evaluated afresh at each call. The exact expiry millisecond already counts as expired, and a
    // link without an expiry never does.
    const auto expired = [&] { return options.expiresAt && now() >= *options.expiresAt; };
    if (expired()) throw GameError(GameErrorCode::linkExpired, "the download link has expired");

    VerifiedTransfer::Options transfer;
    transfer.stallTimeoutSeconds = options.stallTimeout;
    transfer.totalTimeout = resourceTimeout;
    transfer.allowsRedirect = options.allowsRedirect;
    transfer.session =
        options.session ? options.session : AnonymousHTTP::session(options.stallTimeout);
    transfer.monotonic = monotonic;
    if (options.progress) {
        // The screen wants a rate and no more than ten updates a second; the last chunk is
        // always reported so it reaches 100 %.
        const auto startedAt = monotonic();
        std::optional<std::chrono::steady_clock::time_point> lastReport;
        // `options` is captured by reference, so this callback must not be called after run
        // returns. `lastReport` lives inside the callback and changes between calls, hence
        // `mutable`.
        transfer.progress = [&options, monotonic, startedAt, lastReport](
                                std::int64_t received, std::int64_t total) mutable {
            // The opening report leaves lastReport unset, so the first received bytes are reported
            // without waiting for the interval.
            if (received == 0) {
                options.progress(GameDownloadProgress{0, total, 0});
                return;
            }
            const auto arrived = monotonic();
            // After a report at 0 ms, chunks at 40 and 90 ms are skipped and one at 100 ms is
            // reported.
            if (received != total && lastReport && arrived - *lastReport < progressInterval) return;
            lastReport = arrived;
            // The rate is the average since the start, not the current speed: 50 MB after 10
            // seconds gives 5 MB a second. The floor avoids dividing by zero when the first chunk
            // arrives at once.
            const double seconds =
                std::max(std::chrono::duration<double>(arrived - startedAt).count(), 0.001);
            options.progress(
                GameDownloadProgress{received, total, static_cast<double>(received) / seconds});
        };
    }
    try {
        VerifiedTransfer::run(url, bytes, MacGamePackage::sha256Bytes(sha256), fd, transfer,
                              std::move(stop));
    } catch (const VerifiedTransferError& failure) {
        // Expiry is asked again because the link may have run out since the check at the start.
        // Exceptions of other types leave run unchanged.
        throw gameError(failure, expired());
    }
}

}  // namespace tolvane
