#include "HostKit/Net/HttpSession.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"

namespace tolvane {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool isTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string trimmedOWS(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n')) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The hosts that never go through a proxy: the caller's own no-proxy list (as libcurl would
// read it from the environment) followed by the loopback names. A DEV run talks to a platform
// on 127.0.0.1, which a proxy taken from http_proxy / HTTPS_PROXY / ALL_PROXY cannot reach;
// every other host keeps the proxy the environment names.
std::string noProxyHosts() {
    std::string list;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            list = value;
            break;
        }
    }
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    list += "127.0.0.1,::1,localhost";
    return list;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share with the loop of one exchange.
struct Exchange {
    const HttpRequest* request = nullptr;
    std::stop_token stop;
    HttpResponse response;
    bool cancelled = false;
    bool stoppedReceiving = false;
    int statusLineStatus = 0;  // of the reply whose headers are arriving
    bool responseAnnounced = false;
    std::uint64_t streamedBytes = 0;
    // When a byte last moved either way; the idle timeout counts from here.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
    std::size_t bodySent = 0;  // how much of the request body libcurl has read
    CURL* easy = nullptr;
    int attempts = 0;            // times libcurl was about to send the request
    bool refusedResend = false;  // onBeforeRequest stopped a second sending
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    if (exchange.stop.stop_requested()) {
        exchange.cancelled = true;
        return 0;  // anything short of `length` aborts the transfer
    }
    exchange.lastActivity = std::chrono::steady_clock::now();
    if (exchange.request->onBodyData) {
        exchange.streamedBytes += length;
        if (!exchange.request->onBodyData(std::string_view(data, length)) ||
            (exchange.request->onBodyProgress &&
             !exchange.request->onBodyProgress(exchange.streamedBytes))) {
            exchange.stoppedReceiving = true;
            return 0;
        }
        return length;
    }
    std::string& body = exchange.response.body;
    const auto& limit = exchange.request->maxBodyBytes;
    if (limit && body.size() + length > *limit) {
        // Keep exactly one byte past the limit: enough to show the excess.
        const std::uint64_t keep = *limit + 1 - std::min<std::uint64_t>(body.size(), *limit + 1);
        body.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(keep, length)));
        exchange.stoppedReceiving = true;
        return 0;
    }
    body.append(data, length);
    if (exchange.request->onBodyProgress && !exchange.request->onBodyProgress(body.size())) {
        exchange.stoppedReceiving = true;
        return 0;
    }
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    exchange.lastActivity = std::chrono::steady_clock::now();
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim 1xx reply's headers are not the final ones.
        exchange.response.headers.clear();
        const auto space = line.find(' ');
        exchange.statusLineStatus = space == std::string_view::npos
                                        ? 0
                                        : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    if ((line == "\r\n" || line == "\n") && exchange.request->onResponse &&
        !exchange.responseAnnounced && exchange.statusLineStatus >= 200) {
        exchange.responseAnnounced = true;
        if (!exchange.request->onResponse(exchange.statusLineStatus, exchange.response.headers)) {
            exchange.stoppedReceiving = true;
            return 0;
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return length;  // the blank end line, or junk
    exchange.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                           trimmedOWS(line.substr(colon + 1)));
    return length;
}

// libcurl copies the body into its send buffer, which it allocates for each
// transfer wherever the allocator finds room: often just past the body's own
// block, a few bytes further on within a 4 KiB page than the bytes being
// copied. A copy that stores just ahead of its loads that way runs at a
// fraction of its speed (the processor takes each load for a reload of a
// store in flight): 40 us instead of 2.5 us per 64 KiB, measured for 1..31
// bytes ahead. So a read that would copy that way is cut short, once, by
// enough to put every read after it half a page apart, wherever both
// buffers lie.
size_t onUpload(char* buffer, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    if (exchange.stop.stop_requested()) {
        exchange.cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    const std::string& body = *exchange.request->body;
    const char* from = body.data() + exchange.bodySent;
    std::size_t n = std::min(size * count, body.size() - exchange.bodySent);
    constexpr std::uintptr_t page = 4096;
    constexpr std::uintptr_t nearAhead = 256;  // the slow span, with room for wider copies
    const std::uintptr_t ahead =
        (reinterpret_cast<std::uintptr_t>(buffer) - reinterpret_cast<std::uintptr_t>(from)) % page;
    if (ahead != 0 && ahead < nearAhead) n = std::min<std::size_t>(n, ahead + page / 2);
    std::memcpy(buffer, from, n);
    exchange.bodySent += n;
    return n;
}

// libcurl sends a request again, on a fresh connection, when the kept one it
// went out on ends before any reply byte: it takes that for a server that
// closed the idle connection just as the request came. But the server may
// have read and applied it (a consent, an event, a submit) and lost the
// connection before its reply, and would apply a second copy again. So once
// any byte of a request was written it is never sent again: the exchange
// ends as a lost connection and the caller decides what follows. libcurl
// calls this before each sending. A body libcurl has begun to read never
// gets this far: with no seek callback its rewind fails first
// (CURLE_SEND_FAIL_REWIND). A request without a body, or with an empty one,
// needs no rewind, and only this stops it. A second sending after a first
// that wrote nothing at all (its first write failed) goes ahead.
int onBeforeRequest(void* context, char*, char*, int, int) {
    auto& exchange = *static_cast<Exchange*>(context);
    if (exchange.attempts++ == 0) return CURL_PREREQFUNC_OK;
    long written = 0;  // request bytes written so far, over every sending
    if (curl_easy_getinfo(exchange.easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK &&
        written == 0) {
        return CURL_PREREQFUNC_OK;
    }
    exchange.refusedResend = true;
    return CURL_PREREQFUNC_ABORT;
}

// Called by libcurl at least once a second during the transfer, and at once
// when our loop below is woken by a stop request.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& exchange = *static_cast<Exchange*>(context);
    if (exchange.stop.stop_requested()) {
        exchange.cancelled = true;
        return 1;
    }
    if (downloaded != exchange.lastDownloaded || uploaded != exchange.lastUploaded) {
        exchange.lastDownloaded = downloaded;
        exchange.lastUploaded = uploaded;
        exchange.lastActivity = std::chrono::steady_clock::now();
    }
    return 0;
}

URLError errorFor(CURLcode code, const char* detail) {
    const std::string text =
        detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return URLError(URLError::timedOut, text);
        case CURLE_URL_MALFORMAT:
            return URLError(URLError::badURL, text);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError(URLError::unsupportedURL, text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError(URLError::cannotFindHost, text);
        case CURLE_COULDNT_CONNECT:
            return URLError(URLError::cannotConnectToHost, text);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        // libcurl wanted to send the body again after its kept connection
        // ended before a reply; bodies are never rewound (onBeforeRequest).
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLError(URLError::networkConnectionLost, text);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3:
            return URLError(URLError::badServerResponse, text);
        case CURLE_FILESIZE_EXCEEDED:
            return URLError(URLError::dataLengthExceedsMaximum, text);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return URLError(URLError::serverCertificateUntrusted, text);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return URLError(URLError::secureConnectionFailed, text);
        default:
            return URLError(URLError::cannotLoadFromNetwork, text);
    }
}

// One transfer handle with the multi handle that drives it. The multi
// handle holds the connection cache and the easy handle the TLS session
// cache, so a pair that goes back to its session's pool keeps the
// connection (and TLS session) for the session's next request.
struct TransferHandles {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::chrono::steady_clock::time_point idleSince;  // when it went back to the pool
};

class CurlHttpSession final : public HttpSession {
public:
    explicit CurlHttpSession(Options options) : options_(options) { initialiseCurlOnce(); }

    HttpResponse perform(const HttpRequest& request, std::stop_token stop) const override;

private:
    // Idle pairs kept for reuse. Concurrent calls each take a pair of their
    // own, so this many connections stay open while the session is idle;
    // more concurrent calls than that open their own and close them after.
    static constexpr std::size_t keptPairs = 4;

    // The pair that went idle last, unless it has been idle for
    // keptConnectionMaxIdle: pairs idle that long are closed, connections
    // with them. A fresh pair when none is left.
    TransferHandles takeHandles() const;
    // Only after an exchange that ended cleanly: the reply read to its end,
    // no cancel, no timeout, no transport error. Any other pair is closed
    // with its connection, so a connection that failed is never used again.
    void keepHandles(TransferHandles handles) const;

    Options options_;
    mutable std::mutex poolMutex_;
    mutable std::vector<TransferHandles> idle_;  // in the order they went idle
};

TransferHandles CurlHttpSession::takeHandles() const {
    std::vector<TransferHandles> expired;  // closed after the lock is let go
    {
        std::lock_guard lock(poolMutex_);
        const auto now = std::chrono::steady_clock::now();
        const auto fresh = std::find_if(idle_.begin(), idle_.end(), [now](const auto& handles) {
            return now - handles.idleSince < keptConnectionMaxIdle;
        });
        expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
        idle_.erase(idle_.begin(), fresh);
        if (!idle_.empty()) {
            TransferHandles handles = std::move(idle_.back());
            idle_.pop_back();
            return handles;
        }
    }
    TransferHandles handles{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
                            std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init()),
                            {}};
    if (!handles.easy || !handles.multi)
        throw URLError(URLError::cannotLoadFromNetwork, "cannot start a transfer");
    return handles;
}

void CurlHttpSession::keepHandles(TransferHandles handles) const {
    // Drops every option (and so every pointer into the finished exchange)
    // but keeps the live connection and the TLS session.
    curl_easy_reset(handles.easy.get());
    handles.idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < keptPairs) idle_.push_back(std::move(handles));
}

void checkRequest(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (!HttpSession::isSafeHeader(name, value)) {
            throw std::invalid_argument("header \"" + name +
                                        "\" holds a line break, NUL or a non-token name");
        }
        if (equalsIgnoringCase(name, "Content-Length") &&
            (!request.body || value != std::to_string(request.body->size()))) {
            throw std::invalid_argument("Content-Length does not match the body");
        }
    }
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        throw std::invalid_argument("bad HTTP method");
    }
    if (std::any_of(request.url.begin(), request.url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        throw URLError(URLError::badURL, "URL holds white space or control characters");
    }
}

HttpResponse CurlHttpSession::perform(const HttpRequest& request, std::stop_token stop) const {
    checkRequest(request);
    throwIfCancelled(stop);

    TransferHandles handles = takeHandles();
    CURL* e = handles.easy.get();
    CURLM* m = handles.multi.get();

    Exchange exchange;
    exchange.request = &request;
    exchange.stop = stop;
    exchange.response.url = request.url;
    exchange.easy = e;

    // Header list: the caller's, then blanks that stop libcurl from adding its own.
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    const auto append = [&headerList](const std::string& line) {
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown == nullptr) throw URLError(URLError::cannotLoadFromNetwork, "out of memory");
        (void)headerList.release();  // `grown` is the same list, one entry longer
        headerList.reset(grown);
    };
    bool hasAccept = false;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
        hasAccept = hasAccept || equalsIgnoringCase(name, "Accept");
        hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
    }
    if (!hasAccept) append("Accept:");
    append("Expect:");  // no 100-continue round trip before an upload
    if (request.body && !hasContentType) append("Content-Type:");  // no form type of libcurl's

    const auto idle = request.idleTimeout.value_or(options_.defaultIdleTimeout);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Replaces the environment's no-proxy list, which it includes.
    const std::string noProxy = noProxyHosts();
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The session's requests share its kept connections (see
    // TransferHandles); nothing else carries over: no cookie engine, no
    // credentials, no redirect.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
    // The idle timeout is kept by the loop below (to the millisecond, which
    // libcurl's low-speed check, counting whole seconds, cannot do);
    // connecting counts against the same budget.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, idle.count())));
    if (request.totalTimeout) {
        curl_easy_setopt(
            e, CURLOPT_TIMEOUT_MS,
            static_cast<long>(std::max<std::int64_t>(1, request.totalTimeout->count())));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onBeforeRequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &exchange);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);

    if (request.body) {
        // An upload with our own method word: libcurl then adds no form
        // Content-Type. The body is read from the request's string by
        // onUpload, which also picks where each copy starts.
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
        curl_easy_setopt(e, CURLOPT_READDATA, &exchange);
        // A part body of megabytes goes out in 256 KiB writes rather than
        // libcurl's 64 KiB: a quarter of the calls for the same bytes.
        if (request.body->size() >= (std::size_t{1} << 20))
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (curl_multi_add_handle(m, e) != CURLM_OK) {
        throw URLError(URLError::cannotLoadFromNetwork, "cannot start a transfer");
    }
    CURLcode result = CURLE_OK;
    bool timedOutIdle = false;
    {
        // A stop request wakes the poll below at once, so a cancel ends even a
        // transfer on which nothing is moving.
        std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
        int running = 1;
        while (true) {
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
                    if (message->msg == CURLMSG_DONE) result = message->data.result;
                }
                break;
            }
            if (stop.stop_requested()) {
                exchange.cancelled = true;
                break;
            }
            const auto quiet = std::chrono::steady_clock::now() - exchange.lastActivity;
            if (quiet >= idle) {
                timedOutIdle = true;
                break;
            }
            // Wake at the idle deadline at the latest, and at least once a
            // second for libcurl's own timers.
            const auto wait = std::min<std::chrono::steady_clock::duration>(
                idle - quiet, std::chrono::seconds(1));
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, waitMs)),
                            nullptr);
        }
    }
    curl_multi_remove_handle(m, e);

    if (exchange.cancelled || stop.stop_requested()) throw CancellationError{};
    if (timedOutIdle) {
        throw URLError(URLError::timedOut, "no data for " + std::to_string(idle.count()) + " ms");
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (exchange.stoppedReceiving && status != 0) {
        exchange.response.status = static_cast<int>(status);
        exchange.response.bodyComplete = false;
        return std::move(exchange.response);
    }
    if (exchange.refusedResend) {
        throw URLError(URLError::networkConnectionLost,
                       "the connection ended after the request went out, before any reply");
    }
    if (result != CURLE_OK) throw errorFor(result, errorText);
    if (status == 0) throw URLError(URLError::badServerResponse, "no HTTP reply");
    exchange.response.status = static_cast<int>(status);
    keepHandles(std::move(handles));
    return std::move(exchange.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

bool HttpSession::isSafeHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    }
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

std::shared_ptr<HttpSession> HttpSession::make(Options options) {
    return std::make_shared<CurlHttpSession>(options);
}

}  // namespace tolvane
