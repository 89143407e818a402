#include "LocalPlatform.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace tolvane::local_platform {

namespace {

// The server's socket to the client that sent `req`. The HTTP library does not
// hand the socket to handlers, so it is found by its peer address among our
// own descriptors; -1 when none matches.
int socketOfPeer(const httplib::Request& req) {
    in_addr wanted{};
    if (inet_pton(AF_INET, req.remote_addr.c_str(), &wanted) != 1) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == wanted.s_addr &&
            ntohs(peer.sin_port) == req.remote_port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

bool peerHasGone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

LocalPlatform::LocalPlatform(httplib::Server& server) : server(server) {}

void LocalPlatform::replySuccess(httplib::Response& res, const nlohmann::json& members,
                                 int status) {
    nlohmann::json body = members.is_object() ? members : nlohmann::json::object();
    body["success"] = true;
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void LocalPlatform::replyError(httplib::Response& res, int status, const std::string& code,
                               const std::string& message) {
    nlohmann::json body = {{"success", false}, {"code", code}};
    if (!message.empty()) body["message"] = message;
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<nlohmann::json> LocalPlatform::jsonBody(const httplib::Request& req) {
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string LocalPlatform::randomToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

std::string LocalPlatform::sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::int64_t LocalPlatform::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string LocalPlatform::issueToken(nlohmann::json participation) {
    std::string token = randomToken();
    std::lock_guard lock(mutex);
    sessions[token] = std::move(participation);
    return token;
}

std::optional<std::string> LocalPlatform::requireSession(const httplib::Request& req,
                                                         httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) == 0) {
        std::string token = header.substr(prefix.size());
        std::lock_guard lock(mutex);
        if (sessions.count(token) != 0) return token;
    }
    replyError(res, 401, "session_expired", "unknown or missing session token");
    return std::nullopt;
}

bool LocalPlatform::hold(const httplib::Request& req, std::chrono::milliseconds duration) {
    // Poll every 20 ms: a cancelled client or a SIGTERM ends the hold within
    // that, so a 30 s stall never keeps a test (or the shutdown) waiting.
    constexpr auto step = std::chrono::milliseconds(20);
    const int fd = socketOfPeer(req);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(stopMutex_);
    while (true) {
        if (stopping_.load() || peerHasGone(fd)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        stopCondition_.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    }
}

void LocalPlatform::cutConnection(const httplib::Request& req) {
    const int fd = socketOfPeer(req);
    if (fd < 0) return;
    // Connecting a TCP socket to AF_UNSPEC aborts the connection at once
    // with a reset, whatever the client still sends, while the descriptor
    // stays the library's to close. A shutdown would only send a FIN: the
    // client, still sending its body into a full window, would wait.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd, &unspecified, sizeof unspecified);
}

void LocalPlatform::requestStop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_.store(true);
    }
    stopCondition_.notify_all();
}

}  // namespace tolvane::local_platform
