#pragma once

// Shared state of the loopback platform. Each endpoint group lives in its own
// file and registers its routes through one hook below; every group reads and
// writes this state under `mutex`.
//
// Conventions for route groups:
// - Paths are "/api/app/v1/<endpoint>" (use `LocalPlatform::api("enrollment")`).
// - Success replies go through `replySuccess` ({"success":true, ...members}),
//   error replies through `replyError` ({"success":false,"code":...}).
// - Every request (except "/_control/...") is logged and checked against the
//   scripted faults before it reaches a route, so groups need not do either.
// - Never hold `mutex` across `hold()` or any other wait.
//
// Control endpoints (ControlRoutes.cpp), for tests (tests/support/LocalPlatformProcess):
//   GET/DELETE /_control/requests   the request log, each with the connection it came
//                                   over (DELETE also clears deliveries)
//   POST/DELETE /_control/faults    scripted replies (see Fault)
//   GET /_control/deliveries        what stalled or streamed replies actually sent
//   GET /_control/state?group=NAME  a route group's state
//   POST /_control/sessions         a session token without redeem: {"token": ...}
//   POST /_control/holds            hold the next request to a path (HoldRoutes.cpp)
//   GET /_control/holds             the holds and whether their request waits
//   POST /_control/holds/release    let a held request (or all) go on
//   POST/GET /_control/outage       cut every reply until it ends (OutageRoutes.cpp)
// Fixed reply shapes under /api/app/v1/test/: echo, cookie, redirect (to
// target), error (?status=&code=&retryAfter=), oversized (64 MiB streamed),
// stall (headers, then 30 s of nothing).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::local_platform {

inline constexpr const char* apiPrefix = "/api/app/v1/";

// One request as received: what tests read back through GET /_control/requests.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw text after "?", percent-escapes kept; empty when absent
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
    std::string body;  // empty for object-storage PUTs: their bodies are in the storage
    std::size_t bodyLength = 0;
    // The client's end of the TCP connection ("127.0.0.1:54321"): requests
    // that name the same one came over the same connection.
    std::string connection;
};

// A scripted reply that replaces the route's own for the next `times`
// requests to `path` (the full path, e.g. "/api/app/v1/enrollment"; "*"
// matches every path). Set with POST /_control/faults; in JSON, "body" is
// text (or any JSON, sent encoded) and "bodyBase64" gives raw bytes.
struct Fault {
    std::string path;
    std::string method;  // empty: any method
    int status = 500;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>>
        headers;                  // e.g. Retry-After, Location, Set-Cookie
    std::int64_t stallMs = 0;     // hold this long (headers sent, no body byte) before the body
    std::int64_t bodyRepeat = 1;  // the body is sent this many times (an oversized reply)
    int times = 1;                // -1: until cleared
    // Instead of a reply, the connection is cut as soon as the request's
    // headers are in, while the client may still be sending its body.
    bool closeConnection = false;
    // The route runs as usual (the platform applies the request), then the
    // connection is cut instead of sending its reply: the client's request
    // took effect and it never learns so.
    bool cutAfterRoute = false;
};

// The next `method` request to `path` waits before its route runs until the
// test releases it (at most 30 s), so a test can act while a call is in
// flight and the reply reflects the state at release.
struct Hold {
    int id = 0;
    std::string path;
    std::string method;    // empty: any method
    bool claimed = false;  // a request arrived and waits (or waited) here
    bool released = false;
};

class LocalPlatform final {
public:
    explicit LocalPlatform(httplib::Server& server);

    httplib::Server& server;

    std::mutex mutex;                       // guards every member below
    std::vector<LoggedRequest> requestLog;  // in order of arrival
    // Entries whose body is filled in when their exchange ends (a request is
    // logged on arrival, so a reply that stalls is already in the log).
    std::map<const httplib::Request*, std::size_t> pendingLogEntries;
    std::vector<Fault> faults;
    // Requests whose connection is cut once their route has run (Fault::cutAfterRoute).
    std::set<const httplib::Request*> cutsAfterRoute;
    std::vector<Hold> holds;
    int nextHoldId = 1;
    // Session token -> the participation it belongs to; route groups choose the members.
    std::map<std::string, nlohmann::json> sessions;
    // Free-form state per route group, e.g. state["uploads"], state["feedback"].
    nlohmann::json state = nlohmann::json::object();
    std::string baseURL;  // "http://127.0.0.1:<port>", set once the port is bound

    // "/api/app/v1/" + endpoint.
    static std::string api(const std::string& endpoint) {
        return std::string(apiPrefix) + endpoint;
    }

    // {"success":true} merged with `members` (an object).
    static void replySuccess(httplib::Response& res,
                             const nlohmann::json& members = nlohmann::json::object(),
                             int status = 200);
    // {"success":false,"code":code,"message":message}.
    static void replyError(httplib::Response& res, int status, const std::string& code,
                           const std::string& message = {});
    // The request body as a JSON object, or nullopt when it is not one.
    static std::optional<nlohmann::json> jsonBody(const httplib::Request& req);

    // 32 random hex digits (tokens, presigned signatures).
    static std::string randomToken();
    // The SHA-256 of `bytes` as 64 lowercase hex digits (what clients check downloads against).
    static std::string sha256Hex(const std::string& bytes);
    // Wall-clock milliseconds since the Unix epoch (grant expiries).
    static std::int64_t nowMs();
    // A fresh random session token bound to `participation`.
    std::string issueToken(nlohmann::json participation = nlohmann::json::object());
    // The bearer token when it names a known session; otherwise replies 401
    // "session_expired" and returns nullopt. Takes `mutex` itself.
    std::optional<std::string> requireSession(const httplib::Request& req, httplib::Response& res);

    // Waits up to `duration`; returns early (false) when the server is
    // stopping or the client of `req` has closed its connection. True when
    // the whole duration passed. Takes no lock.
    bool hold(const httplib::Request& req, std::chrono::milliseconds duration);
    // Resets the connection `req` came over; the client sees it reset.
    static void cutConnection(const httplib::Request& req);

    bool stopping() const { return stopping_.load(); }
    void requestStop();

private:
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
};

// Route groups, one file each.
void registerSessionRoutes(LocalPlatform& platform);   // SessionRoutes.cpp
void registerFeedbackRoutes(LocalPlatform& platform);  // FeedbackRoutes.cpp
void registerUploadRoutes(LocalPlatform& platform);    // UploadRoutes.cpp
void registerDownloadRoutes(LocalPlatform& platform);  // DownloadRoutes.cpp
void registerScenarioRoutes(LocalPlatform& platform);  // ScenarioRoutes.cpp
void registerUpdateRoutes(LocalPlatform& platform);    // UpdateRoutes.cpp
void registerGuideRoutes(LocalPlatform& platform);     // GuideRoutes.cpp
// Replaces a view's "onboarding" "guide" {"localVideo": true} with a fresh guide
// descriptor; applies a download script's "guide" member (GuideRoutes.cpp).
void decorateGuide(const LocalPlatform& platform, nlohmann::json& view);
void scriptGuide(const nlohmann::json& script);
// The test-only routes: /_control/... (request log, faults, deliveries,
// state, sessions), and the generic reply shapes under /api/app/v1/test/.
void registerControlRoutes(LocalPlatform& platform);  // ControlRoutes.cpp
void registerHoldRoutes(LocalPlatform& platform);     // HoldRoutes.cpp
void registerOutageRoutes(LocalPlatform& platform);   // OutageRoutes.cpp
// Called for every logged request after its hold: during an outage, cuts the
// reply short and returns true (the request goes no further). Takes `mutex`.
bool cutDuringOutage(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res);
// Called for every logged request before faults and routes: waits while a
// hold claims it. Takes `mutex` only between waits.
void waitAtHold(LocalPlatform& platform, const httplib::Request& req);

}  // namespace tolvane::local_platform
