// An outage of the whole platform, for tests: while it lasts, every request
// (except "/_control/...") reaches the server and is logged, but its
// connection is cut after the status line and headers, before any body byte,
// so the client sees the exchange end mid-reply, as when the platform's host
// goes away. Nothing of such a request reaches a route: a part that goes up
// during the outage is not stored.
//
//   POST /_control/outage {"on": true|false}
//   GET  /_control/outage -> {"on", "cut": [paths of the cut requests, in order]}
//
// State: platform.state["outage"] = {"on": bool, "cut": [path, ...]}.

#include "LocalPlatform.hpp"

namespace tolvane::local_platform {

bool cutDuringOutage(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(platform.mutex);
        const auto outage = platform.state.find("outage");
        if (outage == platform.state.end() || !outage->is_object() || !outage->value("on", false))
            return false;
        (*outage)["cut"].push_back(req.path);
    }
    // The headers announce one body byte; the provider then fails, so the
    // server closes the connection without sending it.
    res.status = 503;
    res.set_header("Connection", "close");
    res.set_content_provider(1, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
}

void registerOutageRoutes(LocalPlatform& platform) {
    auto& server = platform.server;

    server.Post("/_control/outage",
                [&platform](const httplib::Request& req, httplib::Response& res) {
                    const auto body = LocalPlatform::jsonBody(req);
                    if (!body || !body->contains("on") || !(*body)["on"].is_boolean()) {
                        LocalPlatform::replyError(res, 400, "invalid_request", "on needed");
                        return;
                    }
                    std::lock_guard lock(platform.mutex);
                    auto& outage = platform.state["outage"];
                    if (!outage.is_object())
                        outage = {{"on", false}, {"cut", nlohmann::json::array()}};
                    outage["on"] = (*body)["on"];
                    LocalPlatform::replySuccess(res);
                });

    server.Get("/_control/outage", [&platform](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(platform.mutex);
        const auto& outage = platform.state["outage"];
        LocalPlatform::replySuccess(
            res, {{"on", outage.is_object() && outage.value("on", false)},
                  {"cut", outage.is_object() && outage.contains("cut") ? outage["cut"]
                                                                       : nlohmann::json::array()}});
    });
}

}  // namespace tolvane::local_platform
