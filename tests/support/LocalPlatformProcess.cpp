/*
 * Runs a local HTTP server as a child process and steers it through its /_control paths. The
 * constructor spawns it, reads the port from the first line of its output and keeps the write end
 * of its stdin open for as long as it should live; stop() closes that end and reaps the child.
 * Nearly all other methods go through control(), which turns any status but 200 into an exception,
 * and they read the JSON replies with at(), so a missing field throws too.
 */
#include "tests/support/LocalPlatformProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Sandbox.hpp"

extern char** environ;

namespace tolvane::test {

namespace {

// Ignores case, so "Content-Type" matches "content-type". The sizes are compared first because
// std::equal takes no end for b and would read past a shorter one.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads one line from `fd` within `timeout`; empty on timeout or end of file.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the pipe. A line cut
        // short by end of file is dropped, not returned.
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

// The first match wins when a header was sent more than once.
std::optional<std::string> LocalPlatformProcess::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

LocalPlatformProcess::LocalPlatformProcess(const std::filesystem::path& tempFolder)
    : http_(HttpSession::make()) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // An inherited TMPDIR is left out when a folder is given, so the child does not get two
        // entries for it. With an empty tempFolder the environment passes unchanged.
        if (tempFolder.empty() || std::string_view(*variable).rfind("TMPDIR=", 0) != 0)
            environment.emplace_back(*variable);
    }
    if (!tempFolder.empty()) environment.push_back("TMPDIR=" + tempFolder.string());
    // The pointers lead into the strings of environment, so they are taken only once that vector
    // has stopped growing.
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int out[2];
    int in[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own stdin, it would never see end of file there. The copies made by dup2 below do
    // stay open across the exec.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("local platform: pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("local platform: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::string binary = TOLVANE_LOCAL_PLATFORM_BIN;
    std::string portArgument = "0";
    // The server stops when our end of its stdin closes: also when this
    // process dies without running the destructor.
    std::string stopOnEOF = "--stop-on-stdin-eof";
    char* argv[] = {binary.data(), portArgument.data(), stopOnEOF.data(), nullptr};
    const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here whether or not the spawn worked. With this copy of the
    // output's write end gone, readLine sees end of file at once if the server dies before
    // printing its port.
    close(out[1]);
    close(in[0]);
    stdinWriter_ = in[1];
    if (spawned != 0) {
        close(out[0]);
        close(stdinWriter_);
        stdinWriter_ = -1;
        pid_ = -1;
        throw std::runtime_error("local platform: cannot start " + binary);
    }
    const std::string line = readLine(out[0], std::chrono::seconds(10));
    close(out[0]);
    try {
        // The whole line must be a number: for "8080x" stoi reads 4 of 5 characters, which is
        // refused. An empty line, as after a timeout, makes stoi itself throw.
        std::size_t used = 0;
        port_ = std::stoi(line, &used);
        if (used != line.size() || port_ <= 0 || port_ > 65535) throw std::invalid_argument(line);
    } catch (const std::exception&) {
        // The destructor does not run when a constructor throws, so the child has to be stopped
        // here.
        stop();
        throw std::runtime_error("local platform: no port line (got \"" + line + "\")");
    }
}

LocalPlatformProcess::~LocalPlatformProcess() { stop(); }

// May be called again: both members are set to -1 once dealt with, so a second call does nothing.
void LocalPlatformProcess::stop() {
    if (stdinWriter_ >= 0) {
        close(stdinWriter_);
        stdinWriter_ = -1;
    }
    // kill with a pid of 0 or -1 would signal a whole group of processes instead of one child.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Two seconds to end on its own, then SIGKILL; reaped either way.
    waitOrKill(pid_, std::chrono::seconds(2));
    pid_ = -1;
}

std::string LocalPlatformProcess::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalPlatformProcess::control(const std::string& method, const std::string& path,
                                          const std::string& body) const {
    HttpRequest request;
    request.method = method;
    request.url = baseURL() + path;
    // The body goes out with POST only; for other methods the argument is ignored.
    if (method == "POST") {
        request.body = body;
        request.headers = {{"Content-Type", "application/json"}};
    }
    // Generous: a control reply can carry a whole stored object (tens of MiB) out of a
    // sanitizer build on a machine busy with other suites.
    request.totalTimeout = std::chrono::seconds(60);
    const HttpResponse response = http_->perform(request);
    if (response.status != 200) {
        throw std::runtime_error("local platform: " + method + " " + path + " answered " +
                                 std::to_string(response.status) + ": " + response.body);
    }
    return response.body;
}

// The text is sent as given, without being parsed here.
void LocalPlatformProcess::addFault(const std::string& faultJSON) const {
    control("POST", "/_control/faults", faultJSON);
}

void LocalPlatformProcess::clearFaults() const { control("DELETE", "/_control/faults"); }

HttpResponse LocalPlatformProcess::loadSelfTestScenario(
    const std::filesystem::path& archive) const {
    HttpRequest request;
    request.method = "POST";
    request.url = baseURL() + "/_control/scenario/selftest";
    request.body = Sandbox::read(archive);
    request.headers = {{"Content-Type", "application/zip"}};
    request.totalTimeout = std::chrono::seconds(20);
    // Sent without control(), so the caller gets the response whatever its status and can check a
    // refusal.
    return http_->perform(request);
}

std::vector<LocalPlatformProcess::Request> LocalPlatformProcess::requests() const {
    // Held in a variable because the loop below walks a reference into it, which a temporary might
    // not outlive.
    const auto reply = nlohmann::json::parse(control("GET", "/_control/requests"));
    std::vector<Request> list;
    for (const auto& item : reply.at("requests")) {
        Request request;
        request.method = item.at("method").get<std::string>();
        request.path = item.at("path").get<std::string>();
        request.query = item.at("query").get<std::string>();
        request.body = item.at("body").get<std::string>();
        request.bodyLength = item.at("bodyLength").get<std::uint64_t>();
        request.connection = item.at("connection").get<std::string>();
        for (const auto& pair : item.at("headers")) {
            request.headers.emplace_back(pair.at(0).get<std::string>(),
                                         pair.at(1).get<std::string>());
        }
        list.push_back(std::move(request));
    }
    return list;
}

// Compares the path field exactly; the query is a field of its own and plays no part.
std::vector<LocalPlatformProcess::Request> LocalPlatformProcess::requestsTo(
    const std::string& path) const {
    auto list = requests();
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Request& r) { return r.path != path; }),
        list.end());
    return list;
}

void LocalPlatformProcess::clearRequests() const { control("DELETE", "/_control/requests"); }

std::vector<LocalPlatformProcess::Delivery> LocalPlatformProcess::deliveries() const {
    const auto reply = nlohmann::json::parse(control("GET", "/_control/deliveries"));
    std::vector<Delivery> list;
    for (const auto& item : reply.at("deliveries")) {
        list.push_back(
            {item.at("path").get<std::string>(), item.at("bytesSent").get<std::int64_t>(),
             item.at("bytesTotal").get<std::int64_t>(), item.at("complete").get<bool>()});
    }
    return list;
}

// Returns what is there after 5 seconds even if that is fewer than count, so the caller must check
// the size. The list can also be longer than count.
std::vector<LocalPlatformProcess::Delivery> LocalPlatformProcess::waitForDeliveries(
    std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto list = deliveries();
    while (list.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        list = deliveries();
    }
    return list;
}

std::int64_t LocalPlatformProcess::hold(const std::string& path, const std::string& method) const {
    nlohmann::json body{{"path", path}};
    // Without a method the field is left out of the request altogether, not sent as an empty
    // string.
    if (!method.empty()) body["method"] = method;
    return nlohmann::json::parse(control("POST", "/_control/holds", body.dump()))
        .at("holdId")
        .get<std::int64_t>();
}

// The deadline is checked after the query, so a zero timeout still asks once. A hold that is
// listed but not yet waiting keeps the loop going.
bool LocalPlatformProcess::waitUntilHeld(std::int64_t holdId,
                                         std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto reply = nlohmann::json::parse(control("GET", "/_control/holds"));
        for (const auto& entry : reply.at("holds")) {
            if (entry.at("holdId").get<std::int64_t>() == holdId && entry.at("waiting").get<bool>())
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void LocalPlatformProcess::release(std::int64_t holdId) const {
    control("POST", "/_control/holds/release", nlohmann::json{{"holdId", holdId}}.dump());
}

// An empty object, with no holdId, where release() names a single hold.
void LocalPlatformProcess::releaseAll() const { control("POST", "/_control/holds/release", "{}"); }

std::string LocalPlatformProcess::issueToken() const {
    return nlohmann::json::parse(control("POST", "/_control/sessions", "{}"))
        .at("token")
        .get<std::string>();
}

// The group goes into the URL as it is, so it must need no escaping. The result is compact JSON
// with object keys sorted, whatever order the server sent them in.
std::string LocalPlatformProcess::state(const std::string& group) const {
    const auto reply = nlohmann::json::parse(control("GET", "/_control/state?group=" + group));
    return reply.at("state").dump();
}

// Returns the reply body as raw bytes, not parsed as JSON; uploadId is put in the URL unescaped.
std::string LocalPlatformProcess::storedObject(const std::string& uploadId) const {
    return control("GET", "/_control/storage/object?uploadId=" + uploadId);
}

void LocalPlatformProcess::corruptPart(const std::string& uploadId, std::int64_t partNumber,
                                       std::int64_t times) const {
    control("POST", "/_control/storage/corrupt",
            nlohmann::json{{"uploadId", uploadId}, {"partNumber", partNumber}, {"times", times}}
                .dump());
}

void LocalPlatformProcess::setOutage(bool on) const {
    control("POST", "/_control/outage", nlohmann::json{{"on", on}}.dump());
}

// Asks afresh on each call and keeps nothing on this side.
std::vector<std::string> LocalPlatformProcess::cutByOutage() const {
    return nlohmann::json::parse(control("GET", "/_control/outage"))
        .at("cut")
        .get<std::vector<std::string>>();
}

}  // namespace tolvane::test
