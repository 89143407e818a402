#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"

namespace tolvane::test {

// The loopback platform (tools/local-platform) as a child process on a free
// port, for one test or one suite. Stopped and reaped when this goes away.
class LocalPlatformProcess final {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;  // raw text after "?"
        HttpHeaders headers;
        std::string body;  // invalid UTF-8 arrives as U+FFFD
        std::uint64_t bodyLength = 0;
        // The client's end of the connection it came over, "127.0.0.1:<port>".
        std::string connection;

        // First header of that name, any ASCII case.
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Delivery {
        std::string path;
        std::int64_t bytesSent = 0;
        std::int64_t bytesTotal = 0;
        bool complete = false;
    };

    // Starts TOLVANE_LOCAL_PLATFORM_BIN on port 0 and waits (up to 10 s) for
    // the port line. Throws std::runtime_error when it does not come. With a
    // `tempFolder`, that is the server's TMPDIR (where it keeps stored parts).
    explicit LocalPlatformProcess(const std::filesystem::path& tempFolder = {});
    ~LocalPlatformProcess();
    LocalPlatformProcess(const LocalPlatformProcess&) = delete;
    LocalPlatformProcess& operator=(const LocalPlatformProcess&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    // Adds scripted faults: one JSON object or an array of them, members as
    // in the server's Fault (path, method, status, body, contentType,
    // headers {name: value}, stallMs, bodyRepeat, times, closeConnection,
    // cutAfterRoute).
    void addFault(const std::string& faultJSON) const;
    void clearFaults() const;

    // Every request received so far, in the order the exchanges ended. A
    // request is logged when its exchange ends, so one that a test abandoned
    // mid-reply may appear a few milliseconds later.
    std::vector<Request> requests() const;
    // Those whose path is `path`.
    std::vector<Request> requestsTo(const std::string& path) const;
    // Clears the request log and the deliveries.
    void clearRequests() const;

    // What streamed or stalled replies actually delivered.
    std::vector<Delivery> deliveries() const;
    // Waits (up to 5 s) until at least `count` deliveries are recorded: the
    // server records one when it notices that the client has gone.
    std::vector<Delivery> waitForDeliveries(std::size_t count) const;

    // Holds the next request to `path` (of `method`, when given) at the
    // server, before faults and routes, until it is released (or for 30 s at
    // most); returns the hold's id. Lets a test act while a request is
    // known to be in flight.
    std::int64_t hold(const std::string& path, const std::string& method = {}) const;
    // Waits (up to `timeout`) until the request of that hold has arrived
    // and waits at the server; false when it has not come by then.
    [[nodiscard]] bool waitUntilHeld(
        std::int64_t holdId, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Lets the held request of one hold, or of every hold, go on.
    void release(std::int64_t holdId) const;
    void releaseAll() const;

    // A fresh session token that the server accepts as a bearer credential.
    std::string issueToken() const;

    // A route group's state as JSON text (GET /_control/state?group=...).
    std::string state(const std::string& group) const;

    // The object storage's parts of an upload, concatenated in part order.
    std::string storedObject(const std::string& uploadId) const;
    // Has the storage damage the next `times` bodies of one part before it
    // checks their checksum, so that it refuses them as a bad digest.
    void corruptPart(const std::string& uploadId, std::int64_t partNumber,
                     std::int64_t times = 1) const;

    // Starts or ends an outage: meanwhile every reply is cut after its headers and no request
    // reaches a route (a part sent then is not stored).
    void setOutage(bool on) const;
    // The paths of the requests cut by outages so far, in order.
    std::vector<std::string> cutByOutage() const;

    // Publishes the game archive (the test game's) and loads the self-test codes afresh: a
    // participation submits once. The reply's body names the codes.
    HttpResponse loadSelfTestScenario(const std::filesystem::path& archive) const;

    // Stops the server (SIGTERM, then SIGKILL after 2 s) and reaps it.
    void stop();

private:
    std::string control(const std::string& method, const std::string& path,
                        const std::string& body = {}) const;

    pid_t pid_ = -1;
    int stdinWriter_ = -1;
    int port_ = 0;
    std::shared_ptr<HttpSession> http_;
};

}  // namespace tolvane::test
