#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>

#include "HostKit/Crypto/ConstantTime.hpp"
#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Dispatch/SerialQueue.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Net/URLError.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"

namespace tolvane {

namespace {

constexpr double resourceTimeoutSeconds = 7200;  // two hours for the whole file
constexpr auto progressInterval = std::chrono::milliseconds(100);

std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A decimal integer with an optional sign, after trimming white space.
std::optional<std::int64_t> decimal(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string text = trimmed(*header);
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> headerNamed(const HttpHeaders& headers, std::string_view name) {
    HttpResponse response;
    response.headers = headers;
    return response.header(name);
}

// The state one run shares with its watchdog and its stop callback.
struct Transfer {
    std::mutex mutex;
    std::optional<GameError> failure;  // the first recorded failure wins
    bool cancelRequested = false;
    std::chrono::steady_clock::time_point lastActivity;
    std::stop_source abort;  // ends the HTTP exchange

    void fail(GameError error) {
        {
            std::lock_guard lock(mutex);
            if (failure) return;
            failure = std::move(error);
        }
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

void DownloadSink::append(std::string_view chunk) {
    const auto length = static_cast<std::int64_t>(chunk.size());
    if (length > std::numeric_limits<std::int64_t>::max() - received || received + length > limit) {
        throw GameError(GameErrorCode::checksumFailed,
                        "the storage sent more bytes than published");
    }
    try {
        PosixFiles::writeAll(fd, chunk);
    } catch (const std::system_error& failure) {
        const GameError mapped = GameFiles::error(failure, GameErrorCode::archiveInvalid);
        throw GameError(mapped.code == GameErrorCode::diskSpace ? GameErrorCode::diskSpace
                                                                : GameErrorCode::downloadFailed,
                        mapped.reason, -1);
    }
    hash.update(chunk);
    received += length;
}

std::shared_ptr<HttpSession> AnonymousHTTP::session(double timeoutSeconds) {
    HttpSession::Options options;
    options.defaultIdleTimeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(0.001, timeoutSeconds) * 1000));
    return HttpSession::make(options);
}

std::optional<URL> AnonymousHTTP::redirectTarget(const URL& base, const HttpHeaders& headers) {
    const std::optional<std::string> location = headerNamed(headers, "Location");
    if (!location) return std::nullopt;
    const std::string text = trimmed(*location);
    if (text.empty()) return std::nullopt;
    if (auto absolute = URL::parse(text); absolute && absolute->hasAuthority()) return absolute;
    if (!base.host()) return std::nullopt;
    std::string origin = base.scheme() + "://" + *base.host();
    if (base.port()) origin += ":" + std::to_string(*base.port());
    if (text.rfind("//", 0) == 0) return URL::parse(base.scheme() + ":" + text);
    if (text.front() == '/') return URL::parse(origin + text);
    // A relative path replaces the last segment of the base path.
    const std::string& path = base.path();
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return URL::parse(origin + directory + text);
}

std::int64_t VerifiedDownload::wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::milliseconds VerifiedDownload::watchdogPeriod(double stallTimeout) {
    const double seconds = std::clamp(stallTimeout * 0.25, 0.05, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

void VerifiedDownload::run(const URL& url, std::int64_t bytes, std::string_view sha256, int fd,
                           const Options& options, std::stop_token stop) {
    if (bytes < 1 || !Hex::isLowerHex64(sha256)) {
        throw GameError(GameErrorCode::invalidPackage, "the download metadata is not valid");
    }
    const std::array<std::uint8_t, 32> published = MacGamePackage::sha256Bytes(sha256);
    const auto now = options.now ? options.now : UnixMsClock(wallClockMs);
    const auto monotonic = options.monotonic
                               ? options.monotonic
                               : MonotonicClock([] { return std::chrono::steady_clock::now(); });
    if (options.expiresAt && now() >= *options.expiresAt) {
        throw GameError(GameErrorCode::linkExpired, "the download link has expired");
    }

    auto transfer = std::make_shared<Transfer>();
    DownloadSink sink{fd, bytes, 0, SHA256()};
    const auto startedAt = monotonic();
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    transfer->lastActivity = startedAt;

    // The caller's cancel ends the exchange too.
    std::stop_callback onCancel(stop, [transfer] {
        {
            std::lock_guard lock(transfer->mutex);
            transfer->cancelRequested = true;
        }
        transfer->abort.request_stop();
    });
    throwIfCancelled(stop);

    // The stall watchdog runs on its own thread so it notices silence even while the transfer
    // thread sits in a poll; it holds the transfer weakly.
    const auto period = watchdogPeriod(options.stallTimeout);
    SerialQueue watchdogQueue("dl-watchdog");
    std::weak_ptr<Transfer> weak = transfer;
    const double stallLimit = options.stallTimeout;
    SerialQueue::Timer watchdog =
        watchdogQueue.scheduleRepeating(period, [weak, monotonic, stallLimit] {
            const auto held = weak.lock();
            if (!held) return;
            std::chrono::steady_clock::time_point last;
            {
                std::lock_guard lock(held->mutex);
                last = held->lastActivity;
            }
            const double idle = std::chrono::duration<double>(monotonic() - last).count();
            if (idle >= stallLimit)
                held->fail(GameError(GameErrorCode::downloadFailed, "the download stalled"));
        });
    struct StopWatchdog {
        SerialQueue::Timer& timer;
        ~StopWatchdog() { timer.cancel(); }
    } stopWatchdog{watchdog};

    // The session's own idle limit is only a backstop behind the watchdog: two periods later,
    // so a silent server is always reported as a stall.
    const auto sessionIdle =
        std::chrono::milliseconds(static_cast<std::int64_t>(stallLimit * 1000)) + 2 * period;
    const std::shared_ptr<HttpSession> session =
        options.session ? options.session : AnonymousHTTP::session(stallLimit);

    URL target = url;
    int redirects = 0;
    while (true) {
        bool sawResponse = false;
        std::optional<URL> redirectTo;
        HttpRequest request;
        request.method = "GET";
        request.url = target.absoluteString();
        request.headers = {{"Accept-Encoding", "identity"}};
        request.idleTimeout = sessionIdle;
        request.totalTimeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(resourceTimeoutSeconds * 1000));
        request.onResponse = [&](int status, const HttpHeaders& headers) {
            sawResponse = true;
            transfer->touch(monotonic());
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                if (options.allowsRedirect) {
                    if (auto next = AnonymousHTTP::redirectTarget(target, headers);
                        next && options.allowsRedirect(*next, redirects)) {
                        redirectTo = std::move(next);
                        return false;
                    }
                }
            }
            if (status == 200) {
                if (const auto coding = headerNamed(headers, "Content-Encoding")) {
                    const std::string value = ASCII::lowercased(trimmed(*coding));
                    if (!value.empty() && value != "identity") {
                        transfer->fail(GameError(GameErrorCode::checksumFailed,
                                                 "the storage sent an encoded body"));
                        return false;
                    }
                }
                const auto length = decimal(headerNamed(headers, "Content-Length"));
                if (!length || *length != bytes) {
                    transfer->fail(GameError(GameErrorCode::checksumFailed,
                                             "the download size is not the published one"));
                    return false;
                }
                if (options.progress) options.progress(GameDownloadProgress{0, *length, 0});
                return true;
            }
            if (status == 403 && options.expiresAt && now() >= *options.expiresAt) {
                transfer->fail(
                    GameError(GameErrorCode::linkExpired, "the download link has expired", 403));
                return false;
            }
            const bool redirect = status >= 300 && status <= 399;
            transfer->fail(GameError(GameErrorCode::downloadFailed,
                                     redirect ? "the storage tried to redirect, which is refused"
                                              : "the storage refused the download",
                                     status, decimal(headerNamed(headers, "Retry-After"))));
            return false;
        };
        request.onBodyData = [&](std::string_view chunk) {
            if (transfer->failed()) return false;
            const auto arrived = monotonic();
            transfer->touch(arrived);
            try {
                sink.append(chunk);
            } catch (const GameError& error) {
                transfer->fail(error);
                return false;
            } catch (...) {
                transfer->fail(
                    GameError(GameErrorCode::downloadFailed, "the file could not be written", -1));
                return false;
            }
            if (options.progress && (sink.received == bytes || !lastReport ||
                                     arrived - *lastReport >= progressInterval)) {
                lastReport = arrived;
                const double seconds =
                    std::max(std::chrono::duration<double>(arrived - startedAt).count(), 0.001);
                options.progress(GameDownloadProgress{
                    sink.received, bytes, static_cast<double>(sink.received) / seconds});
            }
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
            if (transfer->failure) throw *transfer->failure;
            if (transfer->cancelRequested) throw CancellationError{};
        }
        if (redirectTo) {
            ++redirects;
            target = *redirectTo;
            continue;
        }
        if (notHTTP || (!transportFailed && !sawResponse)) {
            throw GameError(GameErrorCode::downloadFailed, "the storage did not answer with HTTP");
        }
        if (transportFailed)
            throw GameError(GameErrorCode::downloadFailed, "the connection failed");
        if (sink.received != bytes) {
            throw GameError(GameErrorCode::downloadFailed,
                            "the transfer ended before the whole file arrived");
        }
        const SHA256::Digest digest = sink.hash.finalize();
        if (!ConstantTime::equals(std::span<const std::uint8_t>(digest),
                                  std::span<const std::uint8_t>(published))) {
            throw GameError(GameErrorCode::checksumFailed,
                            "the download does not match its published checksum");
        }
        return;
    }
}

}  // namespace tolvane
