// The orientation video of the onboarding participation and the object-storage path that
// serves it, with scripted faults per download.
//
// The video is the file named by TOLVANE_LOCAL_PLATFORM_GUIDE, else the 3-second one the
// build makes. An enrollment view whose "onboarding" member holds "guide": {"localVideo": true}
// is sent with that marker replaced by the guide descriptor: "downloadUrl" on this server's
// storage, "sha256", "bytes", "downloadExpiresAtUnixMs", "durationSeconds" 3, "language" "en".
// Each descriptor (in a view or from the test route) takes the next expiry offset.
//
//   POST /_control/games/script {"guide": {"downloads": [mode...], "expiresInMs": [ms...]}}
//        modes, one per download request, then "ok": "ok", "stall" (half the body, then
//        nothing for 30 s), "short" (half the body, then the connection closes), "wrong_hash"
//        (the right length, one byte changed), "redirect" (302 to the same address),
//        "forbidden" (403). Expiry offsets default to 10 minutes ahead; a negative one makes a
//        descriptor that has already expired.
//   GET /api/app/v1/test/guide   {"success":true,"guide":{...descriptor...}}
//   GET /storage/guides/<sha256>.mp4?expires=<Unix ms>   403 once the link has expired

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "LocalPlatform.hpp"

#ifndef TOLVANE_GUIDE_VIDEO
#define TOLVANE_GUIDE_VIDEO ""
#endif

namespace tolvane::local_platform {

namespace {

using json = nlohmann::json;

constexpr std::int64_t defaultExpiresInMs = 600'000;
constexpr std::int64_t videoSeconds = 3;

// Guarded by its own mutex: descriptors are made while the session routes hold
// platform.mutex, so this never takes that one.
struct GuideState {
    std::mutex mutex;
    std::shared_ptr<const std::string> video;
    std::string sha256;
    std::deque<std::string> downloads;
    std::deque<std::int64_t> expiresInMs;
};

GuideState& guideState() {
    static GuideState state;
    return state;
}

void loadVideo(GuideState& state) {
    const char* configured = std::getenv("TOLVANE_LOCAL_PLATFORM_GUIDE");
    const std::string path = configured && *configured ? configured : TOLVANE_GUIDE_VIDEO;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (!path.empty())
            std::fprintf(stderr, "local-platform: no guide video at %s\n", path.c_str());
        return;
    }
    std::stringstream bytes;
    bytes << file.rdbuf();
    state.video = std::make_shared<const std::string>(bytes.str());
    state.sha256 = LocalPlatform::sha256Hex(*state.video);
}

// The next descriptor, or null when there is no video.
json nextDescriptor(const std::string& baseURL) {
    GuideState& state = guideState();
    std::lock_guard lock(state.mutex);
    if (!state.video) return nullptr;
    std::int64_t offset = defaultExpiresInMs;
    if (!state.expiresInMs.empty()) {
        offset = state.expiresInMs.front();
        state.expiresInMs.pop_front();
    }
    const std::int64_t expires = LocalPlatform::nowMs() + offset;
    return json{
        {"downloadUrl",
         baseURL + "/storage/guides/" + state.sha256 + ".mp4?expires=" + std::to_string(expires)},
        {"sha256", state.sha256},
        {"bytes", state.video->size()},
        {"downloadExpiresAtUnixMs", expires},
        {"durationSeconds", videoSeconds},
        {"language", "en"},
    };
}

}  // namespace

void decorateGuide(const LocalPlatform& platform, nlohmann::json& view) {
    if (!view.contains("onboarding") || !view["onboarding"].is_object()) return;
    json& onboarding = view["onboarding"];
    if (!onboarding.contains("guide") || !onboarding["guide"].is_object() ||
        onboarding["guide"].value("localVideo", false) != true)
        return;
    json descriptor = nextDescriptor(platform.baseURL);
    if (descriptor.is_null()) {
        onboarding.erase("guide");
    } else {
        onboarding["guide"] = std::move(descriptor);
    }
}

void scriptGuide(const nlohmann::json& script) {
    if (!script.is_object()) return;
    GuideState& state = guideState();
    std::lock_guard lock(state.mutex);
    state.downloads.clear();
    state.expiresInMs.clear();
    for (const auto& mode : script.value("downloads", json::array())) {
        if (mode.is_string()) state.downloads.push_back(mode.get<std::string>());
    }
    for (const auto& offset : script.value("expiresInMs", json::array())) {
        if (offset.is_number_integer()) state.expiresInMs.push_back(offset.get<std::int64_t>());
    }
}

void registerGuideRoutes(LocalPlatform& platform) {
    loadVideo(guideState());
    auto& server = platform.server;

    server.Get(LocalPlatform::api("test/guide"),
               [&platform](const httplib::Request&, httplib::Response& res) {
                   std::string baseURL;
                   {
                       std::lock_guard lock(platform.mutex);
                       baseURL = platform.baseURL;
                   }
                   LocalPlatform::replySuccess(res, {{"guide", nextDescriptor(baseURL)}});
               });

    server.Get(R"(/storage/guides/([0-9a-f]{64})\.mp4)", [&platform](const httplib::Request& req,
                                                                     httplib::Response& res) {
        GuideState& state = guideState();
        std::shared_ptr<const std::string> video;
        std::string mode = "ok";
        {
            std::lock_guard lock(state.mutex);
            video = state.video;
            if (!state.downloads.empty()) {
                mode = state.downloads.front();
                state.downloads.pop_front();
            }
        }
        if (!video || state.sha256 != req.matches[1].str()) {
            res.status = 404;
            return;
        }
        const std::string expires = req.get_param_value("expires");
        if (mode == "forbidden" || expires.empty() ||
            std::atoll(expires.c_str()) <= LocalPlatform::nowMs()) {
            res.status = 403;
            return;
        }
        if (mode == "redirect") {
            res.status = 302;
            res.set_header("Location", req.target);
            return;
        }
        auto body = std::make_shared<std::string>(*video);
        if (mode == "wrong_hash" && !body->empty()) (*body)[body->size() / 2] ^= 0x5a;
        const std::size_t half = body->size() / 2;
        const httplib::Request* request =
            &req;  // outlives the provider: both end with this exchange
        res.set_content_provider(
            body->size(), "video/mp4",
            [&platform, request, body, mode, half](size_t offset, size_t, httplib::DataSink& sink) {
                if (mode == "stall" || mode == "short") {
                    if (offset < half) return sink.write(body->data() + offset, half - offset);
                    if (mode == "stall") (void)platform.hold(*request, std::chrono::seconds(30));
                    return false;  // the connection closes before the rest
                }
                return sink.write(body->data() + offset, body->size() - offset);
            });
    });
}

}  // namespace tolvane::local_platform
