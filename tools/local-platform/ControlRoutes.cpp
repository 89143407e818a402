#include <openssl/evp.h>

#include <memory>

#include "LocalPlatform.hpp"

namespace tolvane::local_platform {

namespace {

std::optional<std::string> base64Decoded(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool isControlPath(const std::string& path) { return path.rfind("/_control/", 0) == 0; }

nlohmann::json headersJSON(const std::vector<std::pair<std::string, std::string>>& headers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, value] : headers) list.push_back(nlohmann::json::array({name, value}));
    return list;
}

// Request and log bodies may be any bytes; invalid UTF-8 becomes U+FFFD in
// the control replies instead of failing them.
std::string dumpLenient(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replyControl(httplib::Response& res, nlohmann::json members) {
    members["success"] = true;
    res.status = 200;
    res.set_content(dumpLenient(members), "application/json");
}

std::optional<Fault> faultFromJSON(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return std::nullopt;
    Fault fault;
    fault.path = j["path"].get<std::string>();
    fault.method = j.value("method", std::string{});
    fault.status = j.value("status", 500);
    if (j.contains("body")) {
        fault.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    }
    if (j.contains("bodyBase64")) {
        const auto decoded = base64Decoded(j.value("bodyBase64", std::string{}));
        if (!decoded) return std::nullopt;
        fault.body = *decoded;
    }
    fault.contentType = j.value("contentType", std::string("application/json"));
    if (j.contains("headers") && j["headers"].is_object()) {
        for (const auto& [name, value] : j["headers"].items()) {
            fault.headers.emplace_back(name,
                                       value.is_string() ? value.get<std::string>() : value.dump());
        }
    }
    fault.stallMs = j.value("stallMs", std::int64_t{0});
    fault.bodyRepeat = std::max<std::int64_t>(1, j.value("bodyRepeat", std::int64_t{1}));
    fault.times = j.value("times", 1);
    fault.closeConnection = j.value("closeConnection", false);
    fault.cutAfterRoute = j.value("cutAfterRoute", false);
    return fault;
}

// Takes the first fault that matches the request and uses one of its turns.
std::optional<Fault> takeFault(LocalPlatform& platform, const httplib::Request& req) {
    std::lock_guard lock(platform.mutex);
    for (auto it = platform.faults.begin(); it != platform.faults.end(); ++it) {
        if (it->path != "*" && it->path != req.path) continue;
        if (!it->method.empty() && it->method != req.method) continue;
        Fault taken = *it;
        if (it->times > 0 && --it->times == 0) platform.faults.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Sends `fault` as the reply. A plain fault is one buffered body; a stalled
// or repeated one streams in chunks so the client sees the headers at once,
// then nothing for `stallMs`, then the body `bodyRepeat` times. What was
// actually delivered is recorded for GET /_control/deliveries, so a test can
// show that a client stopped reading early.
void serveFault(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res,
                const Fault& fault) {
    if (fault.closeConnection) {
        LocalPlatform::cutConnection(req);
        res.status = fault.status;  // never reaches the client
        res.set_header("Connection", "close");
        return;
    }
    res.status = fault.status;
    for (const auto& [name, value] : fault.headers) res.set_header(name, value);
    // A request body that nobody reads would be taken for the next request on
    // a kept-alive connection.
    if (!req.get_header_value("Content-Length").empty() ||
        !req.get_header_value("Transfer-Encoding").empty()) {
        res.set_header("Connection", "close");
    }
    if (fault.stallMs <= 0 && fault.bodyRepeat <= 1) {
        res.set_content(fault.body, fault.contentType);
        return;
    }
    struct Progress {
        bool held = false;
        std::int64_t repeatsSent = 0;
        std::int64_t bytesSent = 0;
    };
    auto progress = std::make_shared<Progress>();
    const auto record = [&platform, path = req.path, progress, fault](bool complete) {
        std::lock_guard lock(platform.mutex);
        platform.state["deliveries"].push_back(
            {{"path", path},
             {"bytesSent", progress->bytesSent},
             {"bytesTotal", static_cast<std::int64_t>(fault.body.size()) * fault.bodyRepeat},
             {"complete", complete}});
    };
    const httplib::Request* request = &req;  // outlives the provider: both end with this exchange
    res.set_chunked_content_provider(fault.contentType, [&platform, request, progress, fault,
                                                         record](size_t, httplib::DataSink& sink) {
        if (!progress->held) {
            progress->held = true;
            if (fault.stallMs > 0 &&
                !platform.hold(*request, std::chrono::milliseconds(fault.stallMs))) {
                record(false);
                return false;
            }
        }
        if (progress->repeatsSent < fault.bodyRepeat) {
            if (!fault.body.empty() && !sink.write(fault.body.data(), fault.body.size())) {
                record(false);
                return false;
            }
            progress->bytesSent += static_cast<std::int64_t>(fault.body.size());
            ++progress->repeatsSent;
            return true;
        }
        record(true);
        sink.done();
        return true;
    });
}

void logArrival(LocalPlatform& platform, const httplib::Request& req) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
    const auto mark = req.target.find('?');
    if (mark != std::string::npos) entry.query = req.target.substr(mark + 1);
    for (const auto& [name, value] : req.headers) {
        // The library adds these to its parsed copy; they were never on the wire.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT")
            continue;
        entry.headers.emplace_back(name, value);
    }
    std::lock_guard lock(platform.mutex);
    platform.pendingLogEntries[&req] = platform.requestLog.size();
    platform.requestLog.push_back(std::move(entry));
}

void registerTestShapes(LocalPlatform& platform) {
    auto& server = platform.server;
    // A plain success reply.
    server.Get(LocalPlatform::api("test/echo"),
               [](const httplib::Request& req, httplib::Response& res) {
                   LocalPlatform::replySuccess(
                       res, {{"method", req.method}, {"echo", req.get_param_value("value")}});
               });
    server.Post(LocalPlatform::api("test/echo"), [](const httplib::Request& req,
                                                    httplib::Response& res) {
        LocalPlatform::replySuccess(res, {{"method", req.method}, {"bodyLength", req.body.size()}});
    });
    // A success reply that also sets a cookie, which a client must never send back.
    server.Get(LocalPlatform::api("test/cookie"),
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_header("Set-Cookie", "tracker=cookie-must-not-return; Path=/");
                   LocalPlatform::replySuccess(res);
               });
    // A redirect to test/target on this server: a request there shows in the log.
    server.Get(LocalPlatform::api("test/redirect"),
               [&platform](const httplib::Request&, httplib::Response& res) {
                   std::string target;
                   {
                       std::lock_guard lock(platform.mutex);
                       target = platform.baseURL + LocalPlatform::api("test/target");
                   }
                   res.status = 302;
                   res.set_header("Location", target);
               });
    server.Get(LocalPlatform::api("test/target"),
               [](const httplib::Request&, httplib::Response& res) {
                   LocalPlatform::replySuccess(res, {{"redirected", true}});
               });
    // An error reply: ?status=409&code=consent_outdated&retryAfter=120
    server.Get(
        LocalPlatform::api("test/error"), [](const httplib::Request& req, httplib::Response& res) {
            const int status =
                req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 409;
            if (req.has_param("retryAfter"))
                res.set_header("Retry-After", req.get_param_value("retryAfter"));
            LocalPlatform::replyError(
                res, status > 0 ? status : 409,
                req.has_param("code") ? req.get_param_value("code") : "consent_outdated");
        });
    // 64 MiB of JSON-ish text, streamed: ?chunks=N (64 KiB each, default 1024).
    server.Get(LocalPlatform::api("test/oversized"), [&platform](const httplib::Request& req,
                                                                 httplib::Response& res) {
        Fault fault;
        fault.status = 200;
        fault.body.assign(64 * 1024, ' ');
        fault.bodyRepeat =
            req.has_param("chunks") ? std::atoll(req.get_param_value("chunks").c_str()) : 1024;
        serveFault(platform, req, res, fault);
    });
    // Headers at once, then nothing for 30 s (or until the client goes away).
    server.Get(LocalPlatform::api("test/stall"),
               [&platform](const httplib::Request& req, httplib::Response& res) {
                   Fault fault;
                   fault.status = 200;
                   fault.body = R"({"success":true})";
                   fault.stallMs = 30'000;
                   serveFault(platform, req, res, fault);
               });
}

}  // namespace

void registerControlRoutes(LocalPlatform& platform) {
    auto& server = platform.server;

    server.set_pre_routing_handler(
        [&platform](const httplib::Request& req, httplib::Response& res) {
            if (isControlPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
            logArrival(platform, req);
            waitAtHold(platform, req);
            if (cutDuringOutage(platform, req, res))
                return httplib::Server::HandlerResponse::Handled;
            auto fault = takeFault(platform, req);
            if (!fault) return httplib::Server::HandlerResponse::Unhandled;
            if (fault->cutAfterRoute) {
                std::lock_guard lock(platform.mutex);
                platform.cutsAfterRoute.insert(&req);
                return httplib::Server::HandlerResponse::Unhandled;
            }
            serveFault(platform, req, res, *fault);
            return httplib::Server::HandlerResponse::Handled;
        });

    // Logged on arrival, before faults and routes, so even a reply that is
    // still stalling shows. The body is filled in once it has been read,
    // before the reply goes out (post-routing), so a client that has its reply
    // always finds the whole entry; the logger catches exchanges that end
    // without a reply.
    const auto fillBody = [&platform](const httplib::Request& req, const httplib::Response&) {
        if (isControlPath(req.path)) return;
        std::lock_guard lock(platform.mutex);
        const auto pending = platform.pendingLogEntries.find(&req);
        if (pending == platform.pendingLogEntries.end()) return;
        if (pending->second < platform.requestLog.size()) {
            // Part bodies (8 MiB each) stay out of the log: a test reading
            // back a 50 MiB upload's log needs their lengths only.
            auto& entry = platform.requestLog[pending->second];
            entry.bodyLength = req.body.size();
            if (req.path.rfind("/storage/", 0) != 0) entry.body = req.body;
        }
        platform.pendingLogEntries.erase(pending);
    };
    // Runs just before the reply would be written, so a connection cut here
    // carries none of it.
    server.set_post_routing_handler(
        [&platform, fillBody](const httplib::Request& req, const httplib::Response& res) {
            fillBody(req, res);
            bool cut = false;
            {
                std::lock_guard lock(platform.mutex);
                cut = platform.cutsAfterRoute.erase(&req) != 0;
            }
            if (cut) LocalPlatform::cutConnection(req);
        });
    server.set_logger(
        [&platform, fillBody](const httplib::Request& req, const httplib::Response& res) {
            fillBody(req, res);
            std::lock_guard lock(platform.mutex);
            platform.cutsAfterRoute.erase(&req);  // an exchange that ended before its route
        });

    server.Get("/_control/requests", [&platform](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        {
            std::lock_guard lock(platform.mutex);
            for (const auto& entry : platform.requestLog) {
                list.push_back({{"method", entry.method},
                                {"path", entry.path},
                                {"query", entry.query},
                                {"headers", headersJSON(entry.headers)},
                                {"body", entry.body},
                                {"bodyLength", entry.bodyLength},
                                {"connection", entry.connection}});
            }
        }
        replyControl(res, {{"requests", std::move(list)}});
    });
    server.Delete("/_control/requests",
                  [&platform](const httplib::Request&, httplib::Response& res) {
                      std::lock_guard lock(platform.mutex);
                      platform.requestLog.clear();
                      platform.pendingLogEntries.clear();
                      platform.state.erase("deliveries");  // part of the same log
                      replyControl(res, nlohmann::json::object());
                  });

    // Body: one fault object or an array of them (see Fault for the members).
    server.Post("/_control/faults",
                [&platform](const httplib::Request& req, httplib::Response& res) {
                    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
                    if (parsed.is_object()) parsed = nlohmann::json::array({parsed});
                    std::vector<Fault> added;
                    if (parsed.is_array()) {
                        for (const auto& item : parsed) {
                            auto fault = faultFromJSON(item);
                            if (!fault) {
                                added.clear();
                                break;
                            }
                            added.push_back(std::move(*fault));
                        }
                    }
                    if (added.empty()) {
                        LocalPlatform::replyError(res, 400, "invalid_fault",
                                                  "expected a fault object or a list of them");
                        return;
                    }
                    std::lock_guard lock(platform.mutex);
                    for (auto& fault : added) platform.faults.push_back(std::move(fault));
                    replyControl(res, nlohmann::json::object());
                });
    server.Delete("/_control/faults", [&platform](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(platform.mutex);
        platform.faults.clear();
        replyControl(res, nlohmann::json::object());
    });

    server.Get("/_control/deliveries",
               [&platform](const httplib::Request&, httplib::Response& res) {
                   nlohmann::json list;
                   {
                       std::lock_guard lock(platform.mutex);
                       list = platform.state.value("deliveries", nlohmann::json::array());
                   }
                   replyControl(res, {{"deliveries", std::move(list)}});
               });

    // The whole state of a route group, for assertions: GET /_control/state?group=uploads
    server.Get("/_control/state", [&platform](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json value;
        {
            std::lock_guard lock(platform.mutex);
            const std::string group = req.get_param_value("group");
            value = group.empty() ? platform.state : platform.state.value(group, nlohmann::json());
        }
        replyControl(res, {{"state", std::move(value)}});
    });

    // A session token without going through redeem: {"token": "..."}. The
    // optional JSON object body becomes the session's participation.
    server.Post(
        "/_control/sessions", [&platform](const httplib::Request& req, httplib::Response& res) {
            auto participation = LocalPlatform::jsonBody(req).value_or(nlohmann::json::object());
            replyControl(res, {{"token", platform.issueToken(std::move(participation))}});
        });

    registerTestShapes(platform);
}

}  // namespace tolvane::local_platform
