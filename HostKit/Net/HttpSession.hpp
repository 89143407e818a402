#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP exchange as the caller describes it. Nothing is added on the wire
// beyond what HTTP itself needs (Host, and Content-Length when a body goes out):
// no Accept, no User-Agent, no Expect, no cookies.
struct HttpRequest {
    std::string method = "GET";
    std::string url;      // absolute http:// or https:// URL
    HttpHeaders headers;  // sent in this order; names and values must not hold CR, LF or NUL
    // Present: sent as the request body (also when empty). Absent: no body.
    std::optional<std::string> body;
    // Longest time without a byte moving either way (connecting included);
    // absent: the session's default.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Longest time for the whole exchange; absent: no limit beyond the idle one.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Once more than this many reply body bytes arrived, receiving stops at
    // once and the reply is delivered with `bodyComplete` false and the first
    // maxBodyBytes + 1 bytes, so the caller sees it is over its limit without
    // the server being able to make us read (or hold) the rest.
    std::optional<std::uint64_t> maxBodyBytes;
    // Called as reply body bytes arrive with the running total; returning
    // false stops receiving the same way.
    std::function<bool(std::uint64_t bodyBytesSoFar)> onBodyProgress;
    // Streaming. Called once the final reply's status line and headers have
    // arrived, before any body byte; returning false stops receiving (the
    // reply is delivered with `bodyComplete` false).
    std::function<bool(int status, const HttpHeaders& headers)> onResponse;
    // Streaming. When set, reply body bytes are handed over here as they
    // arrive and never collected in `body` (nor cut at maxBodyBytes);
    // returning false stops receiving the same way.
    std::function<bool(std::string_view chunk)> onBodyData;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final reply, in received order, names as sent
    std::string body;
    // The URL the reply came from. Redirects are never followed, so this is
    // always the requested URL.
    std::string url;
    // False when receiving stopped early (maxBodyBytes or onBodyProgress).
    bool bodyComplete = true;

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// The URL-loading layer: no cookie engine, no cache, no credential store, TLS
// peers always verified, a 3xx reply delivered as the reply and never
// followed. The calls of one session reuse its kept-alive connections and TLS
// sessions (a few, held until the session goes away, each for at most
// keptConnectionMaxIdle between calls); an exchange that failed in any way
// closes its connection. Two sessions never share a connection. A request is
// sent at most once, whatever its method: once any byte of it was written, a
// connection that ends before the reply ends the exchange with
// URLError::networkConnectionLost, even when the server may have closed a
// kept connection just as the request came. A kept connection that the server
// closed while it was idle is noticed before a request is written on it, and
// replaced. Safe for concurrent calls from any thread.
class HttpSession {
public:
    struct Options {
        std::chrono::milliseconds defaultIdleTimeout{60'000};
    };

    // A kept connection idle this long is closed instead of reused. Servers
    // close idle connections after a while of their own (the local platform
    // after 1 s, common servers after 5 s or more); one that closes a
    // connection just as a request arrives on it makes that request fail,
    // since it is never sent twice. Half the local platform's 1 s leaves
    // room for a slow scheduler on either side; an upload's part requests
    // follow each other within tens of milliseconds and keep their
    // connections.
    static constexpr std::chrono::milliseconds keptConnectionMaxIdle{500};

    virtual ~HttpSession() = default;

    // Runs one exchange and blocks until it ends. Throws:
    // - std::invalid_argument for a header name or value holding CR, LF or
    //   NUL (or a name that is not an HTTP token), or a Content-Length header
    //   that disagrees with the body; nothing is sent;
    // - CancellationError when `stop` is asked to stop before or during the
    //   exchange: the transfer ends at once;
    // - URLError for transport failures (codes in URLError.hpp).
    virtual HttpResponse perform(const HttpRequest& request, std::stop_token stop = {}) const = 0;

    // The libcurl implementation.
    static std::shared_ptr<HttpSession> make(Options options);
    static std::shared_ptr<HttpSession> make() { return make(Options{}); }

    // The check `perform` applies to each header: true when the name is an
    // HTTP token and neither holds CR, LF or NUL.
    static bool isSafeHeader(std::string_view name, std::string_view value);
};

}  // namespace tolvane
