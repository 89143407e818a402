/*
 * Downloads one file into an open descriptor and accepts it only if its length and SHA-256 match
 * the given ones. The exchange runs on the caller's thread: the header callback judges the reply,
 * the body callback writes, hashes and counts each chunk. The watchdog and the caller's stop can
 * act from other threads, and do so only through the shared Transfer, where they record a failure
 * or a cancel and then stop the exchange. After each exchange the run looks at that record first,
 * then at the transport result, the byte count and the digest.
 */
#include "TolvaneCore/Transfer/VerifiedTransfer.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include "HostKit/Crypto/ConstantTime.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Dispatch/SerialQueue.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Net/URLError.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "HostKit/Text/CLocaleNumber.hpp"

namespace tolvane {

const char* VerifiedTransferError::what() const noexcept {
    // In the order of Reason.
    static constexpr std::array<const char*, 11> texts = {
        "the storage sent an encoded body",
        "the download size is not the published one",
        "the storage sent more bytes than published",
        "the file could not be written",
        "the storage tried to redirect, which is refused",
        "the storage refused the download",
        "the download stalled",
        "the storage did not answer with HTTP",
        "the connection failed",
        "the transfer ended before the whole file arrived",
        "the download does not match its published checksum",
    };
    const auto index = static_cast<std::size_t>(reason);
    // The bounds check covers a number cast to Reason that is none of its cases.
    return index < texts.size() ? texts[index] : "the download failed";
}

namespace {

using Reason = VerifiedTransferError::Reason;

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A base-10 integer with an optional sign, after trimming white space.
std::optional<std::int64_t> decimal(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    return CLocaleNumber::integer(trimmed(*header));
}

std::optional<std::string> headerNamed(const HttpHeaders& headers, std::string_view name) {
    // A temporary HttpResponse is filled so that names are matched by the same lookup as in a
    // whole reply.
    HttpResponse response;
    response.headers = headers;
    return response.header(name);
}

// The statuses a run may follow. Another 3xx, such as 304, is not followed even when redirects are
// allowed and ends the run with Reason::redirect.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one run shares with its watchdog and the caller's cancellation. The first failure wins;
// later ones change nothing.
struct Transfer {
    // Guards failure, cancelRequested and lastActivity. The stop source synchronizes itself and is
    // used outside the lock.
    std::mutex mutex;
    std::optional<VerifiedTransferError> failure;
    bool cancelRequested = false;
    std::chrono::steady_clock::time_point lastActivity;
    std::stop_source abort;  // ends the HTTP exchange

    void fail(VerifiedTransferError error) {
        {
            std::lock_guard lock(mutex);
            if (failure) return;
            failure = std::move(error);
        }
        // Called after the lock is released, because request_stop() runs the registered stop
        // callbacks on this thread and one that took the mutex would deadlock.
        abort.request_stop();
    }
    bool failed() {
        std::lock_guard lock(mutex);
        return failure.has_value();
    }
    void touch(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex);
        lastActivity = now;
    }
};

}  // namespace

std::chrono::milliseconds VerifiedTransfer::watchdogPeriod(double stallTimeoutSeconds) {
    // A 60 s limit gives 15 s, cut to 1,000 ms; 2 s gives 500 ms; 0.1 s gives 25 ms, raised to 50
    // ms. The 0.5 added below rounds to the nearest millisecond.
    const double seconds = std::clamp(stallTimeoutSeconds * 0.25, 0.05, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

std::optional<URL> VerifiedTransfer::redirectTarget(const URL& base, const HttpHeaders& headers) {
    const std::optional<std::string> location = headerNamed(headers, "Location");
    if (!location) return std::nullopt;
    const std::string text(trimmed(*location));
    if (text.empty()) return std::nullopt;
    // The forms are tried from the most complete to the least: a full URL, then "//host/path",
    // then "/path", then a relative path. The last three borrow what they lack from the base,
    // which therefore needs a host.
    if (auto absolute = URL::parse(text); absolute && absolute->hasAuthority()) return absolute;
    if (!base.host()) return std::nullopt;
    std::string origin = base.scheme() + "://" + *base.host();
    if (base.port()) origin += ":" + std::to_string(*base.port());
    // Has to come before the single-slash test, which "//host/path" would pass too, turning the
    // host into part of the path.
    if (text.rfind("//", 0) == 0) return URL::parse(base.scheme() + ":" + text);
    if (text.front() == '/') return URL::parse(origin + text);
    // A relative path replaces the last segment of the base path.
    const std::string& path = base.path();
    const std::size_t slash = path.rfind('/');
    // The slash is kept: from "/files/v1/a.bin" the directory is "/files/v1/", so "b.bin" becomes
    // "/files/v1/b.bin".
    const std::string directory = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return URL::parse(origin + directory + text);
}

void VerifiedTransfer::run(const URL& url, std::int64_t bytes, const Digest& sha256, int fd,
                           const Options& options, std::stop_token stop) {
    // An empty function set by the caller falls back to the steady clock.
    const MonotonicNow monotonic = options.monotonic ? options.monotonic : MonotonicNow(steadyNow);
    auto transfer = std::make_shared<Transfer>();
    // The stall count starts here, so a server that never sends a header is timed as well.
    transfer->lastActivity = monotonic();

    // The caller's cancel ends the exchange too.
    std::stop_callback onCancel(stop, [transfer] {
        {
            std::lock_guard lock(transfer->mutex);
            transfer->cancelRequested = true;
        }
        // Comes after the flag, so that a run woken by the abort finds the cancel recorded.
        transfer->abort.request_stop();
    });
    // If the stop was asked earlier, the callback above has already run; this leaves before a
    // timer or a session is made.
    throwIfCancelled(stop);

    // The stall watchdog runs on its own thread so it notices silence even while the transfer
    // thread sits in a poll; it holds the transfer weakly.
    const double stallLimit = options.stallTimeoutSeconds;
    const auto period = watchdogPeriod(stallLimit);
    SerialQueue watchdogQueue(options.watchdogName);
    const std::weak_ptr<Transfer> weak = transfer;
    SerialQueue::Timer watchdog =
        watchdogQueue.scheduleRepeating(period, [weak, monotonic, stallLimit] {
            const auto held = weak.lock();
            if (!held) return;
            std::chrono::steady_clock::time_point last;
            {
                // The time is copied in a scope of its own because fail() locks the same mutex,
                // which is not recursive.
                std::lock_guard lock(held->mutex);
                last = held->lastActivity;
            }
            if (std::chrono::duration<double>(monotonic() - last).count() >= stallLimit)
                held->fail(VerifiedTransferError(Reason::stalled));
        });
    // Declared after the timer and its queue and so destroyed before them: each return or throw
    // below cancels the timer first.
    struct StopWatchdog {
        SerialQueue::Timer& timer;
        ~StopWatchdog() { timer.cancel(); }
    } stopWatchdog{watchdog};

    // The session's own idle limit is only a backstop behind the watchdog: two periods later,
    // so a silent server is always reported as a stall.
    const auto sessionIdle =
        std::chrono::milliseconds(static_cast<std::int64_t>(stallLimit * 1000)) + 2 * period;
    const std::shared_ptr<HttpSession> session =
        options.session ? options.session : HttpSession::make();

    // Hash and count are not reset between redirects, since the body callback is meant for the
    // accepted 200 reply alone.
    SHA256 hash;
    std::int64_t received = 0;
    URL target = url;
    int redirects = 0;
    while (true) {
        bool sawResponse = false;
        std::optional<URL> redirectTo;
        HttpRequest request;
        request.method = "GET";
        request.url = target.absoluteString();
        // The published size and checksum describe the plain file, so a compressed body could
        // match neither.
        request.headers = {{"Accept-Encoding", "identity"}};
        // With a 60 s stall limit this is 60,000 + 2 x 1,000 = 62,000 ms.
        request.idleTimeout = sessionIdle;
        request.totalTimeout = options.totalTimeout;
        request.onResponse = [&](int status, const HttpHeaders& headers) {
            sawResponse = true;
            transfer->touch(monotonic());
            if (isRedirect(status) && options.allowsRedirect) {
                // The caller's rule is asked only about a target that could be resolved. It gets
                // the number already followed, 0 for the first redirect.
                if (auto next = redirectTarget(target, headers);
                    next && options.allowsRedirect(*next, redirects)) {
                    redirectTo = std::move(next);
                    // Turns down the body without recording a failure, which lets the loop go on
                    // to the new target.
                    return false;
                }
            }
            if (status == 200) {
                if (const auto coding = headerNamed(headers, "Content-Encoding")) {
                    const std::string value = ASCII::lowercased(std::string(trimmed(*coding)));
                    if (!value.empty() && value != "identity") {
                        transfer->fail(VerifiedTransferError(Reason::encodedBody));
                        return false;
                    }
                }
                const auto length = decimal(headerNamed(headers, "Content-Length"));
                // A reply without a length, such as a chunked one, is refused too, before a byte
                // reaches the descriptor.
                if (!length || *length != bytes) {
                    transfer->fail(VerifiedTransferError(Reason::wrongLength));
                    return false;
                }
                if (options.progress) options.progress(0, bytes);
                return true;
            }
            // An unfollowed 302 is reported as a redirect; a 404, and also a 206, as a refusal.
            const bool redirect = status >= 300 && status <= 399;
            transfer->fail(VerifiedTransferError(redirect ? Reason::redirect : Reason::refused,
                                                 status,
                                                 decimal(headerNamed(headers, "Retry-After"))));
            return false;
        };
        request.onBodyData = [&](std::string_view chunk) {
            // Once the watchdog has recorded a stall, a late chunk is no longer written.
            if (transfer->failed()) return false;
            transfer->touch(monotonic());
            const auto length = static_cast<std::int64_t>(chunk.size());
            // The first test keeps the sum in the second from overflowing. With 100 bytes
            // published and 90 received, a chunk of 20 would make 110, and none of it is written.
            if (length > std::numeric_limits<std::int64_t>::max() - received ||
                received + length > bytes) {
                transfer->fail(VerifiedTransferError(Reason::oversize));
                return false;
            }
            try {
                PosixFiles::writeAll(fd, chunk);
            } catch (const std::system_error& failure) {
                transfer->fail(
                    VerifiedTransferError(Reason::writeFailed, -1, std::nullopt, failure.code()));
                return false;
            } catch (...) {
                transfer->fail(VerifiedTransferError(Reason::writeFailed, -1));
                return false;
            }
            // Nothing is hashed or counted for a failed write.
            hash.update(chunk);
            received += length;
            if (options.progress) options.progress(received, bytes);
            return true;
        };

        bool transportFailed = false;
        bool notHTTP = false;
        try {
            (void)session->perform(request, transfer->abort.get_token());
        } catch (const CancellationError&) {
            // Our own abort (a recorded failure) or the caller's cancel; decided below.
        } catch (const URLError& error) {
            transportFailed = true;
            notHTTP = error.code == URLError::badServerResponse;
        } catch (const std::exception&) {
            transportFailed = true;
        }

        {
            std::lock_guard lock(transfer->mutex);
            // A recorded failure goes before a cancel, and both go before a transport error, which
            // the abort itself may have caused.
            if (transfer->failure) throw *transfer->failure;
            if (transfer->cancelRequested) throw CancellationError{};
        }
        if (redirectTo) {
            ++redirects;
            target = *redirectTo;
            continue;
        }
        if (notHTTP || (!transportFailed && !sawResponse))
            throw VerifiedTransferError(Reason::notHTTP);
        // A transport error fails the run even if the byte count is already complete.
        if (transportFailed) throw VerifiedTransferError(Reason::connection);
        if (received != bytes) throw VerifiedTransferError(Reason::truncated);
        // Covers the chunks as they were received; the descriptor is not read back.
        const SHA256::Digest digest = hash.finalize();
        if (!ConstantTime::equals(std::span<const std::uint8_t>(digest),
                                  std::span<const std::uint8_t>(sha256))) {
            throw VerifiedTransferError(Reason::hashMismatch);
        }
        return;
    }
}

}  // namespace tolvane
