#include <chrono>
#include <cstdint>
#include <string>

#include "LocalPlatform.hpp"

// The self-test scenario: three participations a DEV build's headless
// self-test walks from redeem to receipt, each with consent documents, the
// given game archive as its private build, upload sessions, notes or a
// questionnaire, and a receipt.
//
//   POST /_control/scenario/selftest?executable=&bundleId=&unpackedBytes=
//        body: the game archive (a ZIP with one top-level application folder).
//        Publishes the archive (as POST /_control/games does) and loads the
//        scenario (as POST /_control/scenario does), through this server's
//        own control endpoints, so the session and download routes keep
//        their state to themselves. `executable` defaults to
//        "Tolvane Test Game.app", `bundleId` to the test game's, and
//        `unpackedBytes` to the sum of the archive's entry sizes.
//        Replies {"success":true,"codes":{"onboarding","session","questionnaire"},
//        "sha256","bytes","unpackedBytes"}.
//
// The codes: "0NB0RD" an onboarding with the guide video (no notes, no
// questionnaire), "SESS10" a session whose notes are owed, "QSTN42" a session
// whose notes and questionnaire are owed. Any other code is refused as
// unknown. Each asks for at least 1 s of active time: the DEV test mode
// records 30 s (onboarding) or 60 s (sessions), the headless self-test sends
// a movie of 2 s, and both meet it.

namespace tolvane::local_platform {

namespace {

using json = nlohmann::json;

constexpr const char* onboardingCode = "0NB0RD";
constexpr const char* sessionCode = "SESS10";
constexpr const char* questionnaireCode = "QSTN42";

std::uint32_t little32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t little16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Sum of the uncompressed sizes in the central directory; -1 when the
// archive has none that can be read (ZIP64 archives included: a test game
// is a few hundred KiB).
std::int64_t unpackedSize(const std::string& zip) {
    constexpr std::size_t endRecord = 22;
    if (zip.size() < endRecord) return -1;
    // The end record sits within the last 22 + 65535 (comment) bytes.
    const std::size_t lowest = zip.size() > endRecord + 65535 ? zip.size() - endRecord - 65535 : 0;
    for (std::size_t at = zip.size() - endRecord + 1; at-- > lowest;) {
        if (little32(zip, at) != 0x06054b50) continue;
        const std::size_t count = little16(zip, at + 10);
        std::size_t entry = little32(zip, at + 16);
        std::int64_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (entry + 46 > zip.size() || little32(zip, entry) != 0x02014b50) return -1;
            total += little32(zip, entry + 24);
            entry += 46 + little16(zip, entry + 28) + little16(zip, entry + 30) +
                     little16(zip, entry + 32);
        }
        return total;
    }
    return -1;
}

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The participation members every scenario code shares; merged over the
// session routes' defaults.
json commonView(const json& install) {
    return json{
        {"state", "redeemed"},
        {"codeName", "Self-test"},
        {"game", {{"name", "Tolvane Test Game"}, {"packageName", "com.tolvane.testgame"}}},
        {"install", install},
        {"varirode", {{"platform", "macos"}, {"durationMinutes", 2}}},
        {"uploads", json::array()},
        {"acceptedActiveMs", 0},
    };
}

json selftestScenario(const json& install) {
    json onboarding = commonView(install);
    onboarding.merge_patch(json{
        {"kind", "onboarding"},
        {"phase", "onboarding"},
        // An onboarding clip is capped: 61 s to 24 h, and at least the minimum.
        {"maxRecordingSeconds", 120},
        {"minimumActiveSeconds", 1},
        {"onboarding",
         {{"required", true},
          {"completed", false},
          {"status", "pending"},
          {"guide", {{"localVideo", true}}}}},  // the guide video, GuideRoutes.cpp
        {"notes", {{"answered", true}}},
        {"questionnaire", {{"required", false}, {"answered", false}, {"status", "not_required"}}},
    });
    // A session has neither a clip cap nor a session plan of its own.
    json session = commonView(install);
    session.merge_patch(json{
        {"kind", "varirode"},
        {"minimumActiveSeconds", 1},
        {"notes", {{"answered", false}}},
        {"questionnaire", {{"required", false}, {"answered", false}, {"status", "not_required"}}},
    });
    // Nulls that the session routes' merge removes from their defaults.
    session["maxRecordingSeconds"] = nullptr;
    session["sessionPlan"] = nullptr;
    // The questionnaire session owes its notes as well: a rehearsal of it answers both.
    json questionnaire = session;
    questionnaire["questionnaire"] = {
        {"required", true}, {"answered", false}, {"formVersion", 1}, {"status", "pending"}};
    return json{
        {"codes",
         {{onboardingCode, "p-selftest-onboarding"},
          {sessionCode, "p-selftest-session"},
          {questionnaireCode, "p-selftest-questionnaire"}}},
        {"participations",
         {{"p-selftest-onboarding", {{"view", onboarding}}},
          {"p-selftest-session", {{"view", session}}},
          {"p-selftest-questionnaire", {{"view", questionnaire}}}}},
    };
}

}  // namespace

void registerScenarioRoutes(LocalPlatform& platform) {
    platform.server.Post("/_control/scenario/selftest", [&platform](const httplib::Request& req,
                                                                    httplib::Response& res) {
        const std::string executable = req.has_param("executable")
                                           ? req.get_param_value("executable")
                                           : "Tolvane Test Game.app";
        const std::string bundleId = req.has_param("bundleId")
                                         ? req.get_param_value("bundleId")
                                         : "com.tolvane.varirode.macos.testgame";
        const std::int64_t unpacked = req.has_param("unpackedBytes")
                                          ? std::atoll(req.get_param_value("unpackedBytes").c_str())
                                          : unpackedSize(req.body);
        if (req.body.empty() || unpacked <= 0) {
            LocalPlatform::replyError(res, 400, "invalid_archive",
                                      "the body must be a ZIP archive");
            return;
        }
        std::string baseURL;
        {
            std::lock_guard lock(platform.mutex);
            baseURL = platform.baseURL;
        }
        httplib::Client self(baseURL);
        self.set_connection_timeout(5);
        self.set_read_timeout(10);

        httplib::Params query{{"executable", executable},
                              {"unpackedBytes", std::to_string(unpacked)}};
        const auto published = self.Post(httplib::append_query_params("/_control/games", query),
                                         req.body, "application/zip");
        if (!published || published->status != 200) {
            LocalPlatform::replyError(res, 500, "publish_failed", "the game archive was not taken");
            return;
        }
        const json archive = json::parse(published->body, nullptr, false);
        if (!archive.is_object() || !archive.contains("sha256")) {
            LocalPlatform::replyError(res, 500, "publish_failed", "the game archive was not taken");
            return;
        }
        const std::string sha256 = archive["sha256"].get<std::string>();
        // Grants stay valid for a day: a hand-run rehearsal may take its time.
        const std::int64_t expires = nowUnixMs() + 24LL * 3600 * 1000;
        const json install = {
            {"kind", "macos_private"},
            {"downloadUrl", baseURL + "/storage/varirode/versions/macos/" + sha256 +
                                ".zip?expires=" + std::to_string(expires)},
            {"downloadExpiresAtUnixMs", expires},
            {"sha256", sha256},
            {"bytes", archive["bytes"]},
            {"unpackedBytes", unpacked},
            {"executable", executable},
            {"bundleId", bundleId},
            {"steps", json::array({"Download the build", "Open it"})},
        };
        const auto loaded =
            self.Post("/_control/scenario", selftestScenario(install).dump(), "application/json");
        if (!loaded || loaded->status != 200) {
            LocalPlatform::replyError(res, 500, "scenario_failed", "the scenario was not loaded");
            return;
        }
        LocalPlatform::replySuccess(res, {{"codes",
                                           {{"onboarding", onboardingCode},
                                            {"session", sessionCode},
                                            {"questionnaire", questionnaireCode}}},
                                          {"sha256", sha256},
                                          {"bytes", archive["bytes"]},
                                          {"unpackedBytes", unpacked}});
    });
}

}  // namespace tolvane::local_platform
