/*
 * Gives the route handlers their common checks. liveSessionParticipation follows the bearer token
 * through platform.sessions to a participation id, and from there into platform.state. The time,
 * version and identifier checks keep no state of their own, and JSON reads go through at, which
 * falls back to one shared null.
 */
#include "SessionAccess.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tolvane::local_platform {

using json = nlohmann::json;

namespace {

std::vector<long> versionParts(const std::string& text) {
    std::vector<long> parts;
    std::stringstream stream(text);
    std::string piece;
    // Parsing stops at the first character that is no digit: "10-beta" counts as 10 and "beta" as
    // 0. An empty text gives no parts.
    while (std::getline(stream, piece, '.'))
        parts.push_back(std::strtol(piece.c_str(), nullptr, 10));
    return parts;
}

}  // namespace

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const json& at(const json& object, const char* key) {
    // Static, so that the reference handed out for a missing key stays valid after the return.
    static const json null;
    if (!object.is_object()) return null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool olderThan(const std::string& version, const std::string& minimum) {
    std::vector<long> a = versionParts(version);
    std::vector<long> b = versionParts(minimum);
    // Without equal lengths the shorter list would sort first, and "2.0" would count as older than
    // "2.0.0".
    a.resize(std::max(a.size(), b.size()), 0);
    b.resize(a.size(), 0);
    return a < b;
}

bool isLowerUUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

json* liveSessionParticipation(LocalPlatform& platform, const httplib::Request& req,
                               httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const std::string token = header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : "";
    const auto session = platform.sessions.find(token);
    // A session without an expiry reads as 0 and so counts as expired.
    if (token.empty() || session == platform.sessions.end() ||
        session->second.value("expiresAtUnixMs", std::int64_t{0}) < nowUnixMs()) {
        LocalPlatform::replyError(res, 401, "session_expired", "unknown or expired session token");
        return nullptr;
    }
    json& participations = platform.state["session"]["participations"];
    const std::string id = session->second.value("participationId", std::string());
    if (!participations.is_object() || !participations.contains(id)) {
        LocalPlatform::replyError(res, 401, "session_expired", "the participation is gone");
        return nullptr;
    }
    json& participation = participations[id];
    if (participation.value("closed", false)) {
        LocalPlatform::replyError(res, 410, "participation_closed", "this participation is closed");
        return nullptr;
    }
    // Points into platform.state, so it must not be used once the mutex is released or the session
    // state is replaced.
    return &participation;
}

}  // namespace tolvane::local_platform
