// Game package downloads: the archives a test publishes, the "macos_private" grants that point
// at them, and the object-storage path that serves them, with scripted faults per download.
//
//   POST /_control/games?executable=&unpackedBytes=   raw archive bytes in the body; replies
//        {"sha256", "bytes"}; the archive becomes the one that grants describe
//   POST /_control/games/script   {"downloads": [mode...], "grantExpiresInMs": [ms...],
//        "guide": {...}}   ("guide": the guide video's own script, GuideRoutes.cpp)
//        modes, one per download request, then "ok": "ok", "stall" (half the body, then
//        nothing for 30 s), "short" (half the body, then the connection closes), "wrong_hash"
//        (the right length, one byte changed), "redirect" (302 to the same address), "forbidden"
//        (403). Each grant takes the next expiry offset (default 10 minutes ahead).
//   GET /api/app/v1/test/game-grant   {"success":true,"delivery":{"kind":"macos_private",...}}
//   GET /storage/varirode/versions/macos/<sha256>.zip
// state["games"]: {"grants": N, "served": [mode...]}.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "LocalPlatform.hpp"

namespace tolvane::local_platform {

namespace {

struct GameArchive {
    std::string bytes;
    std::string sha256;
    std::string executable;
    std::int64_t unpackedBytes = 0;
};

// Guarded by platform.mutex, like every other group's state.
struct GamesState {
    std::shared_ptr<const GameArchive> archive;
    std::deque<std::string> downloads;
    std::deque<std::int64_t> grantExpiresInMs;
};

void recordServed(LocalPlatform& platform, const std::string& mode) {
    platform.state["games"]["served"].push_back(mode);
}

}  // namespace

void registerDownloadRoutes(LocalPlatform& platform) {
    auto games = std::make_shared<GamesState>();
    auto& server = platform.server;
    {
        std::lock_guard lock(platform.mutex);
        platform.state["games"] = {{"grants", 0}, {"served", nlohmann::json::array()}};
    }

    server.Post("/_control/games", [&platform, games](const httplib::Request& req,
                                                      httplib::Response& res) {
        auto archive = std::make_shared<GameArchive>();
        archive->bytes = req.body;
        archive->sha256 = LocalPlatform::sha256Hex(req.body);
        archive->executable = req.get_param_value("executable");
        archive->unpackedBytes = std::atoll(req.get_param_value("unpackedBytes").c_str());
        {
            std::lock_guard lock(platform.mutex);
            games->archive = archive;
        }
        res.set_content(
            nlohmann::json{{"sha256", archive->sha256}, {"bytes", archive->bytes.size()}}.dump(),
            "application/json");
    });

    server.Post("/_control/games/script", [&platform, games](const httplib::Request& req,
                                                             httplib::Response& res) {
        const auto body = LocalPlatform::jsonBody(req).value_or(nlohmann::json::object());
        std::lock_guard lock(platform.mutex);
        games->downloads.clear();
        games->grantExpiresInMs.clear();
        for (const auto& mode : body.value("downloads", nlohmann::json::array())) {
            games->downloads.push_back(mode.get<std::string>());
        }
        for (const auto& offset : body.value("grantExpiresInMs", nlohmann::json::array())) {
            games->grantExpiresInMs.push_back(offset.get<std::int64_t>());
        }
        if (body.contains("guide")) scriptGuide(body["guide"]);  // GuideRoutes.cpp
        res.set_content("{}", "application/json");
    });

    server.Get(LocalPlatform::api("test/game-grant"), [&platform, games](const httplib::Request&,
                                                                         httplib::Response& res) {
        std::shared_ptr<const GameArchive> archive;
        std::int64_t expiresIn = 600'000;
        {
            std::lock_guard lock(platform.mutex);
            archive = games->archive;
            if (!games->grantExpiresInMs.empty()) {
                expiresIn = games->grantExpiresInMs.front();
                games->grantExpiresInMs.pop_front();
            }
            platform.state["games"]["grants"] = platform.state["games"]["grants"].get<int>() + 1;
        }
        if (!archive) {
            LocalPlatform::replySuccess(res, {{"delivery", nullptr}});
            return;
        }
        const std::int64_t expires = LocalPlatform::nowMs() + expiresIn;
        LocalPlatform::replySuccess(
            res,
            {{"delivery",
              {{"kind", "macos_private"},
               {"downloadUrl", platform.baseURL + "/storage/varirode/versions/macos/" +
                                   archive->sha256 + ".zip?expires=" + std::to_string(expires)},
               {"downloadExpiresAtUnixMs", expires},
               {"sha256", archive->sha256},
               {"bytes", archive->bytes.size()},
               {"unpackedBytes", archive->unpackedBytes},
               {"executable", archive->executable}}}});
    });

    server.Get(R"(/storage/varirode/versions/macos/([0-9a-f]{64})\.zip)",
               [&platform, games](const httplib::Request& req, httplib::Response& res) {
                   std::shared_ptr<const GameArchive> archive;
                   std::string mode = "ok";
                   {
                       std::lock_guard lock(platform.mutex);
                       archive = games->archive;
                       if (!games->downloads.empty()) {
                           mode = games->downloads.front();
                           games->downloads.pop_front();
                       }
                       recordServed(platform, mode);
                   }
                   if (!archive || archive->sha256 != req.matches[1].str()) {
                       res.status = 404;
                       return;
                   }
                   if (mode == "redirect") {
                       res.status = 302;
                       res.set_header("Location", req.target);
                       return;
                   }
                   if (mode == "forbidden") {
                       res.status = 403;
                       return;
                   }
                   auto body = std::make_shared<std::string>(archive->bytes);
                   if (mode == "wrong_hash" && !body->empty()) (*body)[body->size() / 2] ^= 0x5a;
                   const std::size_t half = body->size() / 2;
                   const httplib::Request* request =
                       &req;  // outlives the provider: both end with this exchange
                   res.set_content_provider(
                       body->size(), "application/zip",
                       [&platform, request, body, mode, half](size_t offset, size_t,
                                                              httplib::DataSink& sink) {
                           if (mode == "stall" || mode == "short") {
                               if (offset < half)
                                   return sink.write(body->data() + offset, half - offset);
                               if (mode == "stall")
                                   (void)platform.hold(*request, std::chrono::seconds(30));
                               return false;  // the connection closes before the rest
                           }
                           return sink.write(body->data() + offset, body->size() - offset);
                       });
               });
}

}  // namespace tolvane::local_platform
