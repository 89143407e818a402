/*
 * Fetches the guide video into a staging file that survives only if its size and SHA-256 match
 * what the guide declares. download() checks the guide, opens the folder and file, then runs the
 * HTTP request while a watchdog on its own queue measures silence. The request callbacks, the
 * watchdog and the caller's cancellation meet in a shared Transfer, whose stop source ends the
 * request. Once the request returns, the state recorded there decides which error is thrown. The
 * returned staging name then goes to promote(), which gives the file its final name, or to
 * discard(), which deletes it.
 */
#include "TolvaneCore/GuideDownloader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>

#include "HostKit/Crypto/ConstantTime.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Dispatch/SerialQueue.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Net/URLError.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/GuideFiles.hpp"
#include "TolvaneCore/HostRules.hpp"

namespace tolvane {

const char* GuideDownloadError::what() const noexcept {
    switch (kind) {
        case Kind::refused:
            return "the storage refused the guide video";
        case Kind::notAllowed:
            return "the guide video may not be downloaded from there";
        case Kind::redirect:
            return "the storage tried to redirect the guide video";
        case Kind::sizeMismatch:
            return "the guide video's size is not the declared one";
        case Kind::hashMismatch:
            return "the guide video does not match its SHA-256";
        case Kind::network:
            return "the guide video transfer failed";
        case Kind::disk:
            return "the guide video could not be stored";
    }
    return "guide download error";
}

namespace {

using Kind = GuideDownloadError::Kind;

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// An optional sign, then base-10 digits only.
std::optional<std::int64_t> decimal(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12x" gives none, not 12, and so does a number too large
    // for 64 bits.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

// Header names are compared without regard to ASCII case, and the first match wins when a name is
// repeated.
std::optional<std::string> header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (ASCII::lowercased(key) == ASCII::lowercased(name)) return value;
    }
    return std::nullopt;
}

// What one transfer shares with its watchdog and the caller's cancellation. The first failure
// wins; later ones change nothing.
struct Transfer {
    // Guards failure, cancelRequested and lastActivity, which are reached from the transfer, the
    // watchdog's thread and whichever thread requests the stop.
    std::mutex mutex;
    std::optional<GuideDownloadError> failure;
    // Kept apart from failure so that a cancelled download ends in CancellationError and not in a
    // GuideDownloadError.
    bool cancelRequested = false;
    std::chrono::steady_clock::time_point lastActivity;
    std::stop_source abort;

    void fail(GuideDownloadError error) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (!failure) {
                failure = error;
                first = true;
            }
        }
        // Called after the lock is released: request_stop() runs registered callbacks on this
        // thread, and one that took the mutex would deadlock.
        if (first) abort.request_stop();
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

GuideDownloader::GuideDownloader(UrlPolicy policy, double stallTimeoutSeconds, UnixMsClock now,
                                 SessionFactory sessionConfiguration, MonotonicClock monotonic)
    : policy_(std::move(policy)),
      stallTimeout_(stallTimeoutSeconds),
      now_(std::move(now)),
      sessionConfiguration_(std::move(sessionConfiguration)),
      monotonic_(std::move(monotonic)) {}

std::shared_ptr<HttpSession> GuideDownloader::defaultConfiguration() { return HttpSession::make(); }

std::optional<std::string> GuideDownloader::fileName(const OnboardingGuide& guide) {
    return GuideFiles::finalName(guide.sha256);
}

void GuideDownloader::removeAll(const std::filesystem::path& directory) noexcept {
    GuideFiles::removeAll(directory);
}

std::chrono::milliseconds GuideDownloader::watchdogPeriod(double stallTimeoutSeconds) {
    // A 2 s limit gives a 500 ms tick, a 10 s limit is held to 1 s, and a 0.1 s limit is raised to
    // 50 ms.
    const double seconds = std::clamp(stallTimeoutSeconds * 0.25, 0.05, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

std::string GuideDownloader::download(const OnboardingGuide& guide,
                                      const std::filesystem::path& directory, std::int64_t attempt,
                                      const Progress& progress, std::stop_token stop) const {
    const auto url = policy_.allowedGuideDownload(guide.downloadURL.absoluteString());
    if (!url) throw GuideDownloadError(Kind::notAllowed);
    const auto staging = GuideFiles::stagingName(guide.sha256, attempt);
    if (guide.bytes < 1 || guide.bytes > OnboardingGuide::maximumBytes || !staging) {
        throw GuideDownloadError(Kind::notAllowed);
    }
    // An expired address cannot work; ask for a fresh one before touching disk or network.
    if (now_() >= guide.downloadExpiresAtUnixMs) throw GuideDownloadError::refused(403);

    // Both descriptors are declared outside the try blocks so that the last handler can close the
    // file and unlink it through the folder already opened, without resolving the path again.
    FileDescriptor folder;
    FileDescriptor file;
    try {
        folder = GuideFiles::openDirectory(directory);
        file = GuideFiles::createExclusive(folder.get(), *staging);
    } catch (const GuideFiles::Error&) {
        // Thrown before the cleanup handler's try block begins, so a file that already had this
        // staging name is not deleted.
        throw GuideDownloadError(Kind::disk);
    }

    try {
        auto transfer = std::make_shared<Transfer>();
        // Silence is measured from here, so the wait for the first response header counts towards
        // the stall limit too.
        transfer->lastActivity = monotonic_();
        // If stop was already requested, the callback runs inside this constructor, before any
        // request is made.
        std::stop_callback onCancel(stop, [transfer] {
            {
                std::lock_guard lock(transfer->mutex);
                transfer->cancelRequested = true;
            }
            transfer->abort.request_stop();
        });
        throwIfCancelled(stop);

        // The watchdog has its own thread, so it notices silence while the transfer waits in a
        // poll; it holds the transfer weakly.
        SerialQueue watchdogQueue("guide-watchdog");
        const std::weak_ptr<Transfer> weak = transfer;
        const double stallLimit = stallTimeout_;
        const auto monotonic = monotonic_;
        // With a 10 s limit and a tick each second, a stall is recorded roughly 10 to 11 s after
        // the last activity, ahead of the session's own 12 s limit.
        SerialQueue::Timer watchdog = watchdogQueue.scheduleRepeating(
            watchdogPeriod(stallLimit), [weak, monotonic, stallLimit] {
                const auto held = weak.lock();
                if (!held) return;
                std::chrono::steady_clock::time_point last;
                {
                    std::lock_guard lock(held->mutex);
                    last = held->lastActivity;
                }
                if (std::chrono::duration<double>(monotonic() - last).count() >= stallLimit) {
                    held->fail(GuideDownloadError(Kind::network));
                }
            });

        SHA256 hasher;
        std::int64_t received = 0;
        const std::int64_t expected = guide.bytes;
        // Borrowed from `file`, which must stay open until perform() has returned.
        const int fd = file.get();

        HttpRequest request;
        request.method = "GET";
        request.url = url->absoluteString();
        // Size and hash are checked on the bytes as they arrive, so the server is asked not to
        // compress them.
        request.headers = {{"Accept-Encoding", "identity"}};
        // The session's own idle limit only backs up the watchdog: two ticks later, so silence
        // is reported by the watchdog first.
        request.idleTimeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(stallLimit * 1000)) +
            2 * watchdogPeriod(stallLimit);
        // This callback and onBodyData hold references to locals such as received and hasher, so
        // neither may run after this call has ended.
        request.onResponse = [&](int status, const HttpHeaders& headers) {
            transfer->touch(monotonic_());
            if (status == 200) {
                if (const auto coding = header(headers, "Content-Encoding")) {
                    const std::string value = ASCII::lowercased(std::string(trimmed(*coding)));
                    if (!value.empty() && value != "identity") {
                        transfer->fail(GuideDownloadError(Kind::sizeMismatch));
                        return false;
                    }
                }
                const auto length = header(headers, "Content-Length");
                // An unreadable length is an empty optional, which also compares unequal to
                // expected. A response without Content-Length is refused before any body byte is
                // stored.
                if (!length || decimal(*length) != expected) {
                    transfer->fail(GuideDownloadError(Kind::sizeMismatch));
                    return false;
                }
                if (progress) progress(0, expected);
                return true;
            }
            if (status >= 300 && status <= 399) {
                transfer->fail(GuideDownloadError(Kind::redirect));
            } else if (status == 403 || status == 404 || status == 410) {
                transfer->fail(GuideDownloadError::refused(status));
            } else {
                // This includes success codes other than 200: a 206, for example, would carry only
                // part of the file.
                transfer->fail(GuideDownloadError(Kind::network));
            }
            return false;
        };
        request.onBodyData = [&](std::string_view chunk) {
            // Once a failure is recorded, perhaps by the watchdog between two chunks, nothing more
            // is written.
            if (transfer->failed()) return false;
            transfer->touch(monotonic_());
            const auto length = static_cast<std::int64_t>(chunk.size());
            // The subtraction comes first so that the sum cannot overflow. The test precedes the
            // write, so the file does not outgrow the declared size: with 90 of 100 bytes
            // received, a chunk of 11 is refused whole.
            if (length > std::numeric_limits<std::int64_t>::max() - received ||
                received + length > expected) {
                transfer->fail(GuideDownloadError(Kind::sizeMismatch));
                return false;
            }
            try {
                PosixFiles::writeAll(fd, chunk);
            } catch (const std::system_error&) {
                transfer->fail(GuideDownloadError(Kind::disk));
                return false;
            }
            // Hash and count advance only after the write succeeded, so both describe the bytes
            // handed to the file.
            hasher.update(chunk);
            received += length;
            if (progress) progress(received, expected);
            return true;
        };

        bool transportFailed = false;
        try {
            const HttpResponse response =
                sessionConfiguration_()->perform(request, transfer->abort.get_token());
            transportFailed = !response.bodyComplete;
        } catch (const CancellationError&) {
            // Our own abort after a recorded failure, or the caller's cancel: decided below.
        } catch (const std::exception&) {
            transportFailed = true;
        }
        // After perform() has returned nothing calls touch(), so further ticks would only see the
        // silence grow.
        watchdog.cancel();

        {
            std::lock_guard lock(transfer->mutex);
            // A recorded failure comes first because fail() itself aborts the request, and
            // perform() may then report only a cancellation. The caller's cancel in turn outranks
            // a plain transport error.
            if (transfer->failure) throw *transfer->failure;
            if (transfer->cancelRequested) throw CancellationError{};
        }
        // The count is tested as well, so a body reported complete but shorter than declared still
        // fails.
        if (transportFailed || received != expected) throw GuideDownloadError(Kind::network);
        const SHA256::Digest digest = hasher.finalize();
        // 64 hex digits become the 32 bytes of a SHA-256 digest. stagingName() has already turned
        // down an invalid hash, so no zero stands in for a bad pair here.
        const std::vector<std::uint8_t> published = GuideChecks::bytes(guide.sha256);
        if (!ConstantTime::equals(std::span<const std::uint8_t>(digest),
                                  std::span<const std::uint8_t>(published))) {
            throw GuideDownloadError(Kind::hashMismatch);
        }
        // Closed before the name is handed out, so promote() renames a file this download no
        // longer holds open.
        file.reset();
        return *staging;
    } catch (...) {
        // Every exception since the file was created passes here, cancellation included. The
        // result of the unlink is ignored so that the caller gets the original error.
        file.reset();
        (void)GuideFiles::unlinkOwned(folder.get(), *staging);
        throw;
    }
}

// The contents are not hashed again, so stagingName must be one that download() returned for the
// same guide and directory.
std::filesystem::path GuideDownloader::promote(const OnboardingGuide& guide,
                                               const std::string& stagingName,
                                               const std::filesystem::path& directory) {
    const auto finalName = GuideFiles::finalName(guide.sha256);
    if (!finalName) throw GuideDownloadError(Kind::disk);
    try {
        const FileDescriptor folder = GuideFiles::openDirectory(directory);
        GuideFiles::promote(folder.get(), stagingName, *finalName);
    } catch (const GuideFiles::Error&) {
        throw GuideDownloadError(Kind::disk);
    }
    return directory / *finalName;
}

void GuideDownloader::discard(const std::string& stagingName,
                              const std::filesystem::path& directory) noexcept {
    // The function is noexcept, so an exception that got past this block would end the process.
    try {
        const FileDescriptor folder = GuideFiles::openDirectory(directory);
        (void)GuideFiles::unlinkOwned(folder.get(), stagingName);
    } catch (...) {
        // Nothing safe to delete in a folder that cannot be opened safely.
    }
}

std::vector<std::uint8_t> GuideChecks::bytes(std::string_view hex) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    // Writing the bound as at + 1 keeps an empty string from wrapping size() - 1 round to a huge
    // value.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        const int high = nibble(hex[at]);
        const int low = nibble(hex[at + 1]);
        // One bad character zeroes the whole pair, which keeps later bytes in position: "4A" gives
        // 74, "4g" gives 0.
        out.push_back(high < 0 || low < 0 ? 0 : static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

}  // namespace tolvane
