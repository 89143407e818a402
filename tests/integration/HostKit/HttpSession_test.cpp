#include "HostKit/Net/HttpSession.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "tests/support/LocalPlatformSuite.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free loopback port, listening or not (bound but not
// listening: connections are refused and nobody else can take the port),
// and the base address of that port.
std::pair<int, std::string> loopbackSocket(bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(listen(fd, 8), 0);
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {fd, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

// One request as a stand-in server reads it off a connection: the head, and
// the body by its Content-Length. `pending` holds what was read past the
// request. Nothing when the connection ends first.
struct RawRequest {
    std::string head;
    std::string body;
};
std::optional<RawRequest> readRequest(int fd, std::string& pending) {
    const auto fill = [&] {
        char buffer[65536];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
        return got > 0;
    };
    std::size_t end = 0;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    RawRequest request{pending.substr(0, end + 4), {}};
    std::string lower = request.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto field = lower.find("\r\ncontent-length:");
    const std::size_t length =
        field == std::string::npos ? 0 : std::stoul(request.head.substr(field + 17));
    while (pending.size() < end + 4 + length) {
        if (!fill()) return std::nullopt;
    }
    request.body = pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return request;
}

// A stand-in HTTP server on a loopback port, for what the local platform
// cannot script: one thread takes connections one after another and hands
// each to `serve` with its number (0 for the first), closing it after.
// Requests read through `next` are kept with the number of their connection.
class StandInServer {
public:
    struct Received {
        int connection;
        RawRequest request;
    };
    using Serve = std::function<void(StandInServer&, int connection, int fd)>;

    explicit StandInServer(Serve serve) {
        std::tie(listener_, base_) = loopbackSocket(true);
        thread_ = std::thread([this, serve = std::move(serve)] {
            for (int connection = 0;; ++connection) {
                const int client = accept(listener_, nullptr, nullptr);
                if (client < 0) return;  // shut down
                setActive(client);
                serve(*this, connection, client);
                setActive(-1);
                close(client);
            }
        });
    }
    ~StandInServer() {
        shutdown(listener_, SHUT_RDWR);
        {
            // A connection the client still holds open ends here too.
            std::lock_guard guard(lock_);
            if (active_ >= 0) shutdown(active_, SHUT_RDWR);
        }
        thread_.join();
        close(listener_);
    }
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    const std::string& base() const { return base_; }

    // The next request on `fd`, kept; nothing when the connection ends first.
    std::optional<RawRequest> next(int connection, int fd, std::string& pending) {
        auto request = readRequest(fd, pending);
        if (request) {
            std::lock_guard guard(lock_);
            received_.push_back({connection, *request});
        }
        return request;
    }
    std::vector<Received> received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

    // A 200 reply with a 2-byte body; `last` says the connection ends after it.
    static void reply(int fd, bool last) {
        const std::string text = last ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                        "Connection: close\r\n\r\nok"
                                      : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!write(fd, text.data(), text.size());
    }

    // After shutdown(fd, SHUT_WR): true once the client's end has
    // acknowledged our FIN (its socket holds the end of the stream by then),
    // false when that has not happened within 10 s.
    static bool waitUntilCloseIsAcknowledged(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
            if (info.tcpi_state != TCP_FIN_WAIT1) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    void setActive(int fd) {
        std::lock_guard guard(lock_);
        active_ = fd;
    }

    int listener_ = -1;
    std::string base_;
    std::thread thread_;
    mutable std::mutex lock_;
    int active_ = -1;
    std::vector<Received> received_;
};

class HttpSessionTest : public test::LocalPlatformSuite {
protected:
    static HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = server_->baseURL() + path;
        return request;
    }

    std::shared_ptr<HttpSession> session_ = HttpSession::make();
};

TEST_F(HttpSessionTest, SendsOnlyTheCallersHeadersAndItsBody) {
    HttpRequest request = get("/api/app/v1/test/echo");
    request.method = "POST";
    request.body = "{\"a\":1}";
    request.headers = {{"X-App-Version", "1.2.3"}, {"Content-Length", "7"}};
    const HttpResponse response = session_->perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.url, request.url);
    EXPECT_TRUE(response.bodyComplete);
    EXPECT_EQ(response.header("content-type"), "application/json");

    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, "{\"a\":1}");
    EXPECT_EQ(log[0].header("X-App-Version"), "1.2.3");
    EXPECT_EQ(log[0].header("Content-Length"), "7");
    // Nothing of libcurl's own: no Accept, no Expect: 100-continue, no form Content-Type, no agent.
    for (const char* added :
         {"Accept", "Expect", "Content-Type", "User-Agent", "Cookie", "Accept-Encoding"}) {
        EXPECT_FALSE(log[0].header(added).has_value()) << added;
    }
}

TEST_F(HttpSessionTest, DeliversARedirectAsTheReplyAndNeverFollowsIt) {
    const HttpResponse response = session_->perform(get("/api/app/v1/test/redirect"));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), server_->baseURL() + "/api/app/v1/test/target");
    EXPECT_EQ(server_->requestsTo("/api/app/v1/test/target").size(), 0u);
}

TEST_F(HttpSessionTest, NeverSendsACookieBack) {
    const HttpResponse first = session_->perform(get("/api/app/v1/test/cookie"));
    ASSERT_TRUE(first.header("Set-Cookie").has_value());
    session_->perform(get("/api/app/v1/test/echo"));
    session_->perform(get("/api/app/v1/test/cookie"));
    for (const auto& request : server_->requests())
        EXPECT_FALSE(request.header("Cookie").has_value());
}

TEST_F(HttpSessionTest, StopsReceivingOnceTheBodyPassesItsLimit) {
    // 64 MiB offered; the session must hang up near 256 KiB, long before the end.
    HttpRequest request = get("/api/app/v1/test/oversized");
    request.maxBodyBytes = 256 * 1024;
    const HttpResponse response = session_->perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.bodyComplete);
    EXPECT_EQ(response.body.size(), 256u * 1024 + 1);

    const auto deliveries = server_->waitForDeliveries(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].complete);
    EXPECT_LT(deliveries[0].bytesSent, deliveries[0].bytesTotal / 4);
}

TEST_F(HttpSessionTest, ProgressCallbackCanStopTheBody) {
    HttpRequest request = get("/api/app/v1/test/oversized?chunks=64");
    std::uint64_t seen = 0;
    request.onBodyProgress = [&seen](std::uint64_t soFar) {
        seen = soFar;
        return soFar < 100'000;
    };
    const HttpResponse response = session_->perform(request);
    EXPECT_FALSE(response.bodyComplete);
    EXPECT_GE(seen, 100'000u);
    EXPECT_EQ(response.body.size(), seen);
    EXPECT_LT(seen, 64u * 64 * 1024);
}

TEST_F(HttpSessionTest, CancelFromAnotherThreadEndsAStalledReplyAtOnce) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point cancelled;
    std::jthread canceller([&] {
        // The server logs the request as it arrives, before its reply stalls for 30 s.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (server_->requestsTo("/api/app/v1/test/stall").empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        cancelled = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    EXPECT_THROW(session_->perform(get("/api/app/v1/test/stall"), stop.get_token()),
                 CancellationError);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(ended - cancelled, 2s);
    // The server gives up its 30 s hold as soon as it sees us gone.
    EXPECT_FALSE(server_->waitForDeliveries(1).at(0).complete);
}

TEST_F(HttpSessionTest, AlreadyCancelledSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(session_->perform(get("/api/app/v1/test/echo"), stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/test/echo").empty());
}

TEST_F(HttpSessionTest, RefusesLineBreaksInHeadersBeforeSending) {
    const std::vector<std::pair<std::string, std::string>> unsafe = {
        {"Authorization", "Bearer abc\r\nX-Injected: 1"},
        {"Authorization", "Bearer abc\nX-Injected: 1"},
        {"Authorization", "Bearer abc\r"},
        {"X-Bad\r\nX-Injected", "1"},
        {"X Bad", "1"},
        {"", "1"},
        {"X-Nul", std::string("a\0b", 3)},
    };
    for (const auto& [name, value] : unsafe) {
        HttpRequest request = get("/api/app/v1/test/echo");
        request.headers = {{name, value}};
        EXPECT_THROW(session_->perform(request), std::invalid_argument) << name;
    }
    HttpRequest mismatched = get("/api/app/v1/test/echo");
    mismatched.method = "POST";
    mismatched.body = "abc";
    mismatched.headers = {{"Content-Length", "2"}};
    EXPECT_THROW(session_->perform(mismatched), std::invalid_argument);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpSessionTest, KeepsItsConnectionAndNeverSharesOneWithAnotherSession) {
    const std::shared_ptr<HttpSession> other = HttpSession::make();
    for (int i = 0; i < 6; ++i) {
        HttpRequest mine = get("/api/app/v1/test/echo?value=mine");
        if (i % 2 == 1) {
            mine.method = "POST";  // a body goes out on the same connection too
            mine.body = std::string(256 * 1024, 'x');
        }
        EXPECT_EQ(session_->perform(mine).status, 200);
        EXPECT_EQ(other->perform(get("/api/app/v1/test/echo?value=other")).status, 200);
    }
    std::set<std::string> mine, others;
    for (const auto& request : server_->requestsTo("/api/app/v1/test/echo")) {
        ASSERT_FALSE(request.connection.empty());
        (request.method == "POST" || request.query == "value=mine" ? mine : others)
            .insert(request.connection);
    }
    // One each; a second only where one sat idle past the session's 500 ms
    // (or the server's 1 s), as a busy machine may make it do.
    EXPECT_LE(mine.size(), 2u);
    EXPECT_LE(others.size(), 2u);
    for (const auto& connection : mine) EXPECT_EQ(others.count(connection), 0u) << connection;
}

TEST_F(HttpSessionTest, AConnectionThatFailedIsNeverUsedAgain) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(HttpSession&, HttpRequest)> fail;
    };
    const std::vector<Case> cases = {
        {"body over its limit", "/api/app/v1/test/oversized",
         [](HttpSession& session, HttpRequest request) {
             request.maxBodyBytes = 1024;
             EXPECT_FALSE(session.perform(request).bodyComplete);
         }},
        {"idle time-out", "/api/app/v1/test/stall",
         [](HttpSession& session, HttpRequest request) {
             request.idleTimeout = 200ms;
             EXPECT_THROW(session.perform(request), URLError);
         }},
        {"cut by the server while the body goes out", "/api/app/v1/test/echo",
         [](HttpSession& session, HttpRequest request) {
             server_->addFault(R"({"path": "/api/app/v1/test/echo", "closeConnection": true})");
             request.method = "POST";
             request.body = std::string(8 * 1024 * 1024, 'x');
             try {
                 session.perform(request);
                 ADD_FAILURE() << "a reply over a cut connection";
             } catch (const URLError& error) {
                 EXPECT_EQ(error.code, URLError::networkConnectionLost);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearRequests();
        // A fresh session each time: the failed exchange is its first, so a
        // session that kept that connection would send the next one over it.
        const std::shared_ptr<HttpSession> session = HttpSession::make();
        c.fail(*session, get(c.path));
        const auto failed = server_->requestsTo(c.path);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(session->perform(get("/api/app/v1/test/echo?value=after")).status, 200);
        const auto after = server_->requestsTo("/api/app/v1/test/echo");
        ASSERT_FALSE(after.empty());
        EXPECT_NE(after.back().connection, failed[0].connection);
    }
}

// A server that closes a kept-alive connection as the next request arrives
// may have read and applied that request first: the request is never sent
// again, whatever its method and body, and the exchange ends as a lost
// connection. The stand-in server answers the first request of its first
// connection and keeps that connection, then reads the second request whole
// and closes the connection without a reply; a later connection would get
// its request answered.
TEST_F(HttpSessionTest, ARequestWrittenOnAKeptConnectionThatDropsIsNeverSentAgain) {
    // Bytes that differ along the body, an odd length: the one copy that
    // arrives must be whole.
    std::string part(1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>(i * 131 % 251);
    struct Case {
        const char* name;
        std::string method;
        std::optional<std::string> body;
    };
    // libcurl rewinds a body through a callback, and resends a request
    // without a body (or with an empty one) with nothing to rewind.
    const std::vector<Case> cases = {
        {"a 1 MiB part", "PUT", part},
        {"an empty body", "POST", std::string()},
        {"no body", "GET", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer server([](StandInServer& self, int connection, int fd) {
            std::string pending;
            if (connection > 0) {
                if (self.next(connection, fd, pending)) StandInServer::reply(fd, true);
                return;
            }
            if (!self.next(connection, fd, pending)) return;
            StandInServer::reply(fd, false);
            (void)self.next(connection, fd, pending);  // dropped without a reply
        });
        const std::shared_ptr<HttpSession> session = HttpSession::make();
        HttpRequest first;
        first.url = server.base() + "/first";
        HttpRequest second;
        second.method = c.method;
        second.url = server.base() + "/second";
        second.body = c.body;
        second.idleTimeout = 10s;  // a body sent short would leave both sides waiting
        try {
            EXPECT_EQ(session->perform(first).status, 200);
            (void)session->perform(second);
            ADD_FAILURE() << "a reply over a dropped connection";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code, URLError::networkConnectionLost) << error.what();
        }
        const auto received = server.received();
        EXPECT_EQ(received.size(), 2u);  // the second once, and nothing on a new connection
        if (received.size() < 2) continue;
        EXPECT_EQ(received[1].connection, 0);
        const std::string& head = received[1].request.head;
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.method + " /second HTTP/1.1");
        EXPECT_TRUE(received[1].request.body == c.body.value_or(""));  // 1 MiB: not printed
    }
}

// A kept connection that the server has closed, or would close as the next
// request comes, is replaced before a request is written on it: the request
// arrives once, on a new connection, and succeeds. The stand-in server answers
// the first request of its first connection and then either closes that
// connection (and waits until the client's end has taken the close in) or
// keeps it and drops any later request on it, as a server does whose
// keep-alive ran out just then; later connections get their request answered.
TEST_F(HttpSessionTest, AKeptConnectionTheServerClosedIsReplacedBeforeTheNextRequest) {
    struct Case {
        const char* name;
        bool serverCloses;
    };
    const std::vector<Case> cases = {
        {"closed by the server after its reply", true},
        {"idle past the session's limit", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<bool> closed;
        StandInServer server([&](StandInServer& self, int connection, int fd) {
            std::string pending;
            if (connection > 0) {
                if (self.next(connection, fd, pending)) StandInServer::reply(fd, true);
                return;
            }
            if (!self.next(connection, fd, pending)) return;
            StandInServer::reply(fd, false);
            if (c.serverCloses) {
                shutdown(fd, SHUT_WR);
                closed.set_value(StandInServer::waitUntilCloseIsAcknowledged(fd));
            }
            (void)self.next(connection, fd, pending);  // dropped without a reply
        });
        const std::shared_ptr<HttpSession> session = HttpSession::make();
        HttpRequest first;
        first.url = server.base() + "/first";
        HttpRequest second;
        second.method = "POST";
        second.url = server.base() + "/second";
        second.body = "{\"kind\":\"recording_started\"}";
        try {
            EXPECT_EQ(session->perform(first).status, 200);
            if (c.serverCloses) {
                EXPECT_TRUE(closed.get_future().get()) << "the client never took the close in";
            } else {
                // Our own limit, not the other side: nothing to wait for but the clock.
                std::this_thread::sleep_for(HttpSession::keptConnectionMaxIdle + 100ms);
            }
            EXPECT_EQ(session->perform(second).status, 200);
        } catch (const URLError& error) {
            ADD_FAILURE() << error.what();
        }
        const auto received = server.received();
        EXPECT_EQ(received.size(), 2u);
        if (received.size() < 2) continue;
        EXPECT_EQ(received[0].connection, 0);
        EXPECT_EQ(received[1].connection, 1);
        EXPECT_EQ(received[1].request.body, *second.body);
    }
}

TEST_F(HttpSessionTest, TransportFailuresBecomeURLErrors) {
    for (const bool idle : {true, false}) {
        HttpRequest request = get("/api/app/v1/test/stall");
        (idle ? request.idleTimeout : request.totalTimeout) = 200ms;
        const auto start = std::chrono::steady_clock::now();
        try {
            session_->perform(request);
            ADD_FAILURE() << "no time-out";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code, URLError::timedOut);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << (idle ? "idle" : "total");
    }
    {
        // A port bound but not listening: connections to it are refused, and
        // nobody else can take it meanwhile.
        const auto [probe, base] = loopbackSocket(false);
        ASSERT_FALSE(testing::Test::HasFailure());
        HttpRequest request;
        request.url = base + "/api/app/v1/test/echo";
        try {
            session_->perform(request);
            ADD_FAILURE() << "connected to a closed port";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code, URLError::cannotConnectToHost);
        }
        close(probe);
    }
    {
        HttpRequest request;
        request.url = "ftp://127.0.0.1/file";
        try {
            session_->perform(request);
            ADD_FAILURE() << "ftp accepted";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code, URLError::unsupportedURL);
        }
    }
}

TEST_F(HttpSessionTest, ReadsErrorRepliesAndFaultHeaders) {
    server_->addFault(
        R"({"path":"/api/app/v1/test/echo","status":503,"headers":{"Retry-After":" 7 "},
                          "body":{"success":false,"code":"busy"}})");
    const HttpResponse response = session_->perform(get("/api/app/v1/test/echo"));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.header("retry-after"),
              "7");  // surrounding blanks are not part of a field value
    EXPECT_EQ(response.body, R"({"code":"busy","success":false})");
}

// A proxy named by the environment is used for other hosts but never for the loopback address,
// where the DEV platform runs: with every proxy variable pointing at a closed port, requests to
// 127.0.0.1 and localhost still succeed; with a proxy that answers, a request to another host
// reaches it and one to ::1 does not.
TEST_F(HttpSessionTest, LoopbackBypassesTheEnvironmentsProxyOtherHostsUseIt) {
    // Bound but not listening: connections are refused and nobody else can take the port.
    const auto [closed, closedProxy] = loopbackSocket(false);
    // The stand-in proxy keeps the head of every request it receives and answers 204.
    const auto [listener, liveProxy] = loopbackSocket(true);
    std::mutex lock;
    std::vector<std::string> proxied;
    std::thread proxy([&, fd = listener] {
        for (;;) {
            const int client = accept(fd, nullptr, nullptr);
            if (client < 0) return;  // shut down
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            (void)!write(client, reply.data(), reply.size());
            close(client);
            std::lock_guard guard(lock);
            proxied.push_back(head.substr(0, head.find("\r\n")));
        }
    });

    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        unsetenv(name);
    }
    const auto useProxy = [](const std::string& url) {
        for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
            setenv(name, url.c_str(), 1);
    };

    const std::string port = std::to_string(server_->port());
    useProxy(closedProxy);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        HttpRequest request;
        request.url = "http://" + host + ":" + port + "/api/app/v1/test/echo";
        try {
            EXPECT_EQ(session_->perform(request).status, 200) << host;
        } catch (const URLError& error) {
            ADD_FAILURE() << host << " went through the proxy: " << error.what();
        }
    }

    useProxy(liveProxy);
    HttpRequest ipv6;
    ipv6.url = "http://[::1]:" + port + "/api/app/v1/test/echo";
    try {
        (void)session_->perform(ipv6);  // the platform may not listen on ::1: any outcome
    } catch (const URLError&) {
    }
    HttpRequest other;
    other.url = "http://varirode.test/elsewhere";
    std::optional<int> otherStatus;
    try {
        otherStatus = session_->perform(other).status;
    } catch (const URLError& error) {
        ADD_FAILURE() << "the proxy was not used: " << error.what();
    }

    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) {
            setenv(names[i], saved[i]->c_str(), 1);
        } else {
            unsetenv(names[i]);
        }
    }
    shutdown(listener, SHUT_RDWR);
    proxy.join();
    close(listener);
    close(closed);
    EXPECT_EQ(otherStatus, 204);
    EXPECT_EQ(proxied, std::vector<std::string>{"GET http://varirode.test/elsewhere HTTP/1.1"});
}

}  // namespace
}  // namespace tolvane
