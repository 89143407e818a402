#include <chrono>
#include <string>
#include <thread>

#include "LocalPlatform.hpp"

// Holds: a test asks that the next request to a path wait, sees it arrive,
// changes the platform's state meanwhile, then lets it go on.
//   POST /_control/holds {"path": "/api/app/v1/enrollment", "method"?: "GET"} -> {"holdId": n}
//   GET /_control/holds -> {"holds": [{"holdId", "path", "method", "waiting", "released"}]}
//   POST /_control/holds/release {"holdId": n}   (no holdId: every hold)

namespace tolvane::local_platform {

namespace {

// A held request gives up after this, so a test that forgets to release
// never keeps the server busy.
constexpr auto longestHold = std::chrono::seconds(30);

}  // namespace

void waitAtHold(LocalPlatform& platform, const httplib::Request& req) {
    int id = 0;
    {
        std::lock_guard lock(platform.mutex);
        for (Hold& hold : platform.holds) {
            if (hold.claimed || hold.path != req.path ||
                (!hold.method.empty() && hold.method != req.method))
                continue;
            hold.claimed = true;
            id = hold.id;
            break;
        }
    }
    if (id == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + longestHold;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(platform.mutex);
            bool released = true;
            for (const Hold& hold : platform.holds) {
                if (hold.id == id) released = hold.released;
            }
            if (released) return;
        }
        // Polled: a stopping server lets every held request go within 10 ms.
        // (Not hold(): its scan of our descriptors races the workers that
        // close them, and a released test never leaves a hold behind.)
        if (platform.stopping()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void registerHoldRoutes(LocalPlatform& platform) {
    auto& server = platform.server;
    server.Post(
        "/_control/holds", [&platform](const httplib::Request& req, httplib::Response& res) {
            const auto body = LocalPlatform::jsonBody(req);
            if (!body || !body->contains("path") || !(*body)["path"].is_string()) {
                LocalPlatform::replyError(res, 400, "invalid_hold", "expected {\"path\": ...}");
                return;
            }
            std::lock_guard lock(platform.mutex);
            Hold hold;
            hold.id = platform.nextHoldId++;
            hold.path = (*body)["path"].get<std::string>();
            hold.method = body->value("method", std::string());
            platform.holds.push_back(hold);
            LocalPlatform::replySuccess(res, {{"holdId", hold.id}});
        });
    server.Get("/_control/holds", [&platform](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        std::lock_guard lock(platform.mutex);
        for (const Hold& hold : platform.holds) {
            list.push_back({{"holdId", hold.id},
                            {"path", hold.path},
                            {"method", hold.method},
                            {"waiting", hold.claimed && !hold.released},
                            {"released", hold.released}});
        }
        LocalPlatform::replySuccess(res, {{"holds", list}});
    });
    server.Post("/_control/holds/release",
                [&platform](const httplib::Request& req, httplib::Response& res) {
                    const auto body = LocalPlatform::jsonBody(req);
                    std::lock_guard lock(platform.mutex);
                    const bool all = !body || !body->contains("holdId");
                    const int id = all ? 0 : body->value("holdId", 0);
                    for (Hold& hold : platform.holds) {
                        if (all || hold.id == id) hold.released = true;
                    }
                    LocalPlatform::replySuccess(res);
                });
}

}  // namespace tolvane::local_platform
