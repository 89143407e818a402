#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "LocalPlatform.hpp"

// Upload endpoints (upload-create, -status, -part, -complete, -abort) and the
// object-storage side they grant: PUT /storage/<uploadId>/<partNumber> with
// a presigned signature, checked against the part's x-amz-checksum-sha256.
//
// State: platform.state["uploads"][uploadId] = {
//   owner (the participation, or the bare token for a session without one),
//   clientSessionId, videoBytes, metadata, request (the create body),
//   partSize, partCount, state ("open", "uploaded", "aborted"), verified,
//   acceptedActiveMs, parts: {"<n>": {partNumber, size, checksumSha256}},
//   grants: {"<n>": {signature, checksumSha256}} }
// platform.state["storage"] = {"corrupt": {"<uploadId>/<n>": times left}}.
//
// An upload belongs to the participation of the token that created it, not to
// the token: a recorder that was restarted redeems its code again, gets a new
// token, and must still find its upload to resume it. upload-create for a
// client session id that already has an open or uploaded upload of the same
// participation answers that upload (a resume).
// Stored part bodies live in a private temporary folder, one file per part,
// removed when the server exits (or by the next server, when it was killed).
//
// Control, for tests:
//   GET  /_control/storage/object?uploadId=   the stored parts concatenated
//   POST /_control/storage/corrupt {"uploadId", "partNumber", "times"}
//     the storage flips a byte of that part's next `times` bodies before it
//     checks them, so it refuses them as a bad digest.

namespace tolvane::local_platform {

namespace {

// Parts are 8 MiB, as the platform cuts them.
constexpr std::int64_t partSize = 8 * 1024 * 1024;
// A grant stays valid for 15 minutes.
constexpr std::int64_t grantLifetimeMs = 15 * 60 * 1000;

std::string base64SHA256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char text[64];
    const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written));
}

std::string base64Decoded(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    // The decoder counts padding as zero bytes.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
    out.resize(static_cast<std::size_t>(n) -
               std::min<std::size_t>(padding, static_cast<std::size_t>(n)));
    return out;
}

// Where accepted part bodies are kept: a 0700 folder made on first use. A
// server that was killed (SIGKILL after a slow stop) cannot remove its folder,
// so the next server removes the folders of servers that are gone.
//
// Whether a server is gone is never judged by a pid: servers in other PID
// namespaces (CI runs side by side, sharing /tmp) have pids that mean nothing
// here, or name another process. Each server instead holds an exclusive flock
// on the file "lock" in its folder for as long as it runs; the kernel lets go
// of it however the process ends. The sweep removes a folder only while it
// holds that lock itself (taken without waiting), so it never removes a live
// server's folder, and two sweeps never remove one at the same time.
//
// The lock file is made under another name and renamed to "lock" only once
// it is locked, so a "lock" that can be taken always belongs to a server that
// is gone. A folder without "lock" is either being made right now (for
// microseconds, between mkdtemp and that rename) or was left by a server that
// died in between, or by an older server that kept no lock: the sweep removes
// it only once nothing in it changed for an hour (a test, and the server it
// started, is stopped after 10 minutes at most).
class PartFiles final {
public:
    ~PartFiles() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
        if (lock_ >= 0) close(lock_);
    }
    std::filesystem::path file(const std::string& uploadId, const std::string& part) {
        std::lock_guard lock(mutex_);
        if (root_.empty() && !makeRoot()) return {};
        return root_ / (uploadId + "." + part);
    }

private:
    static constexpr const char* prefix = "local-platform-storage-";
    static constexpr const char* lockName = "lock";
    static constexpr auto unlockedFolderLifetime = std::chrono::hours(1);

    bool makeRoot() {
        const auto temp = std::filesystem::temp_directory_path();
        removeAbandoned(temp);
        std::string pattern = (temp / (std::string(prefix) + "XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) return false;
        const std::filesystem::path root = pattern;
        const std::filesystem::path unnamed = root / "lock.new";
        const int fd =
            open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 ||
            rename(unnamed.c_str(), (root / lockName).c_str()) != 0) {
            if (fd >= 0) close(fd);
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            return false;
        }
        root_ = root;
        lock_ = fd;
        return true;
    }

    static void removeAbandoned(const std::filesystem::path& temp) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
            const std::string name = entry.path().filename().string();
            std::error_code ignored;
            if (name.rfind(prefix, 0) != 0 || !entry.is_directory(ignored) ||
                entry.is_symlink(ignored))
                continue;
            const int fd = open((entry.path() / lockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                if (errno != ENOENT) continue;
                const auto changed = std::filesystem::last_write_time(entry.path(), ignored);
                if (ignored || std::filesystem::file_time_type::clock::now() - changed <
                                   unlockedFolderLifetime)
                    continue;
                std::filesystem::remove_all(entry.path(), ignored);
                continue;
            }
            // Held until the folder is gone: a live server holds it, or
            // another sweep that is removing the folder.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0)
                std::filesystem::remove_all(entry.path(), ignored);
            close(fd);
        }
    }

    std::mutex mutex_;
    std::filesystem::path root_;
    int lock_ = -1;  // the flock on root_/lock, held for the life of the process
};

PartFiles& partFiles() {
    static PartFiles files;
    return files;
}

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isBase64Digest(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    return text.size() == 44 && base64Decoded(text).size() == 32;
}

nlohmann::json statusReply(const nlohmann::json& upload, const std::string& uploadId) {
    nlohmann::json parts = nlohmann::json::array();
    for (std::int64_t n = 1; n <= upload["partCount"].get<std::int64_t>(); ++n) {
        const std::string key = std::to_string(n);
        if (upload["parts"].contains(key)) parts.push_back(upload["parts"][key]);
    }
    return {{"uploadId", uploadId},
            {"partSize", upload["partSize"]},
            {"partCount", upload["partCount"]},
            {"state", upload["state"]},
            {"parts", parts},
            {"verified", upload["verified"]},
            {"measuredDurationMs", nullptr},
            {"acceptedActiveMs", upload["acceptedActiveMs"]}};
}

// Who owns the uploads a token creates: its participation, when the session
// routes know one (every token of that participation shares them), else the
// token itself. Call under the mutex.
std::string uploadOwner(LocalPlatform& platform, const std::string& token) {
    const auto session = platform.sessions.find(token);
    if (session != platform.sessions.end() && session->second.contains("participationId") &&
        session->second["participationId"].is_string())
        return "participation:" + session->second["participationId"].get<std::string>();
    return "token:" + token;
}

// The caller's upload by id, or nullptr after replying 404 (also for another
// participation's upload: its existence is not revealed). Call under the mutex.
nlohmann::json* ownedUpload(LocalPlatform& platform, const std::string& token,
                            const std::string& uploadId, httplib::Response& res) {
    auto& uploads = platform.state["uploads"];
    if (!uploads.is_object() || !uploads.contains(uploadId) ||
        uploads[uploadId]["owner"] != uploadOwner(platform, token)) {
        LocalPlatform::replyError(res, 404, "upload_not_found");
        return nullptr;
    }
    return &uploads[uploadId];
}

std::string bodyUploadId(const nlohmann::json& body) {
    return body.contains("uploadId") && body["uploadId"].is_string()
               ? body["uploadId"].get<std::string>()
               : "";
}

// Adds a completed upload to its participation's view (when the session
// routes know the participation): an "uploads" entry and the accepted time.
void creditParticipation(LocalPlatform& platform, const std::string& token,
                         const nlohmann::json& upload, const std::string& uploadId,
                         std::int64_t activeMs) {
    const auto session = platform.sessions.find(token);
    if (session == platform.sessions.end() || !session->second.contains("participationId")) return;
    const auto participationId = session->second["participationId"];
    if (!participationId.is_string()) return;
    const auto sessionState = platform.state.find("session");
    if (sessionState == platform.state.end() || !sessionState->contains("participations")) return;
    auto& participations = (*sessionState)["participations"];
    if (!participations.is_object() || !participations.contains(participationId.get<std::string>()))
        return;
    auto& participation = participations[participationId.get<std::string>()];
    if (!participation.is_object() || !participation.contains("view") ||
        !participation["view"].is_object())
        return;
    auto& view = participation["view"];
    if (!view.contains("uploads") || !view["uploads"].is_array())
        view["uploads"] = nlohmann::json::array();
    // An onboarding's recording is listed as an onboarding's, as the platform lists it.
    const bool onboarding = view.contains("kind") && view["kind"] == "onboarding";
    view["uploads"].push_back({{"uploadId", uploadId},
                               {"clientSessionId", upload["clientSessionId"]},
                               {"state", "uploaded"},
                               {"kind", onboarding ? "onboarding" : "session"}});
    const std::int64_t before =
        view.contains("acceptedActiveMs") && view["acceptedActiveMs"].is_number_integer()
            ? view["acceptedActiveMs"].get<std::int64_t>()
            : 0;
    view["acceptedActiveMs"] = before + activeMs;
}

// Whether the token's participation (when it has one) is closed. Call under the mutex.
bool participationClosed(LocalPlatform& platform, const std::string& token) {
    const auto session = platform.sessions.find(token);
    if (session == platform.sessions.end() || !session->second.contains("participationId") ||
        !session->second["participationId"].is_string())
        return false;
    const auto& participations = platform.state["session"]["participations"];
    const std::string id = session->second["participationId"].get<std::string>();
    if (!participations.is_object() || !participations.contains(id)) return false;
    const auto& participation = participations[id];
    return participation.is_object() && participation.value("closed", false);
}

}  // namespace

void registerUploadRoutes(LocalPlatform& platform) {
    auto& server = platform.server;

    server.Post(LocalPlatform::api("upload-create"), [&platform](const httplib::Request& req,
                                                                 httplib::Response& res) {
        const auto token = platform.requireSession(req, res);
        if (!token) return;
        const auto body = LocalPlatform::jsonBody(req);
        if (!body || !body->contains("clientSessionId") ||
            !(*body)["clientSessionId"].is_string() || !body->contains("videoBytes") ||
            !(*body)["videoBytes"].is_number_integer() ||
            (*body)["videoBytes"].get<std::int64_t>() < 1 || !body->contains("metadata") ||
            !(*body)["metadata"].is_object()) {
            LocalPlatform::replyError(res, 400, "invalid_request",
                                      "clientSessionId, videoBytes and metadata needed");
            return;
        }
        const std::int64_t videoBytes = (*body)["videoBytes"].get<std::int64_t>();
        std::lock_guard lock(platform.mutex);
        // A participation that was closed takes no new recording; the refusal names the
        // participation's own state, as every other session route does.
        if (participationClosed(platform, *token)) {
            LocalPlatform::replyError(res, 410, "participation_closed",
                                      "this participation is closed");
            return;
        }
        auto& uploads = platform.state["uploads"];
        if (!uploads.is_object()) uploads = nlohmann::json::object();
        const std::string owner = uploadOwner(platform, *token);
        for (auto& [existingId, existing] : uploads.items()) {
            if (existing["owner"] == owner &&
                existing["clientSessionId"] == (*body)["clientSessionId"] &&
                existing["state"] != "aborted") {
                if (existing["videoBytes"] != videoBytes) {
                    LocalPlatform::replyError(res, 409, "upload_size_mismatch",
                                              "this recording was announced with another size");
                } else {
                    LocalPlatform::replySuccess(res, statusReply(existing, existingId));
                }
                return;
            }
        }
        const std::string uploadId = "up_" + std::to_string(uploads.size() + 1);
        const auto& metadata = (*body)["metadata"];
        uploads[uploadId] = {{"owner", owner},
                             {"clientSessionId", (*body)["clientSessionId"]},
                             {"videoBytes", videoBytes},
                             {"metadata", metadata},
                             {"request", *body},
                             {"partSize", partSize},
                             {"partCount", (videoBytes + partSize - 1) / partSize},
                             {"state", "open"},
                             {"verified", false},
                             {"acceptedActiveMs", 0},
                             {"parts", nlohmann::json::object()},
                             {"grants", nlohmann::json::object()}};
        LocalPlatform::replySuccess(res, statusReply(uploads[uploadId], uploadId));
    });

    server.Get(LocalPlatform::api("upload-status"),
               [&platform](const httplib::Request& req, httplib::Response& res) {
                   const auto token = platform.requireSession(req, res);
                   if (!token) return;
                   std::lock_guard lock(platform.mutex);
                   const std::string uploadId = req.get_param_value("uploadId");
                   if (auto* upload = ownedUpload(platform, *token, uploadId, res)) {
                       LocalPlatform::replySuccess(res, statusReply(*upload, uploadId));
                   }
               });

    server.Post(LocalPlatform::api("upload-part"), [&platform](const httplib::Request& req,
                                                               httplib::Response& res) {
        const auto token = platform.requireSession(req, res);
        if (!token) return;
        const auto body = LocalPlatform::jsonBody(req);
        if (!body) {
            LocalPlatform::replyError(res, 400, "invalid_request");
            return;
        }
        std::lock_guard lock(platform.mutex);
        const std::string uploadId = bodyUploadId(*body);
        auto* upload = ownedUpload(platform, *token, uploadId, res);
        if (upload == nullptr) return;
        const auto& number = (*body)["partNumber"];
        if (!number.is_number_integer() || number.get<std::int64_t>() < 1 ||
            number.get<std::int64_t>() > (*upload)["partCount"].get<std::int64_t>() ||
            !isBase64Digest((*body)["checksumSha256"])) {
            LocalPlatform::replyError(res, 400, "invalid_request",
                                      "partNumber or checksumSha256 out of range");
            return;
        }
        if ((*upload)["state"] != "open") {
            LocalPlatform::replyError(res, 409, "upload_not_open");
            return;
        }
        const std::string part = std::to_string(number.get<std::int64_t>());
        const std::string signature = LocalPlatform::randomToken();
        const std::string checksum = (*body)["checksumSha256"].get<std::string>();
        (*upload)["grants"][part] = {{"signature", signature}, {"checksumSha256", checksum}};
        LocalPlatform::replySuccess(
            res,
            {{"url", platform.baseURL + "/storage/" + uploadId + "/" + part +
                         "?X-Amz-Expires=900&X-Amz-Signature=" + signature},
             {"headers",
              {{"x-amz-checksum-sha256", checksum}, {"Content-Type", "application/octet-stream"}}},
             {"expiresAtUnixMs", nowUnixMs() + grantLifetimeMs}});
    });

    // The object-storage PUT. Replies are storage-style: empty 200 with an
    // ETag, or a small XML error.
    server.Put(R"(/storage/([A-Za-z0-9_-]+)/([0-9]+))", [&platform](const httplib::Request& req,
                                                                    httplib::Response& res) {
        const auto storageError = [&res](int status, const std::string& code) {
            res.status = status;
            res.set_content("<Error><Code>" + code + "</Code></Error>", "application/xml");
        };
        const std::string uploadId = req.matches[1];
        const std::string part = req.matches[2];
        std::lock_guard lock(platform.mutex);
        auto& uploads = platform.state["uploads"];
        if (!uploads.is_object() || !uploads.contains(uploadId) ||
            !uploads[uploadId]["grants"].contains(part) ||
            uploads[uploadId]["grants"][part]["signature"] !=
                req.get_param_value("X-Amz-Signature")) {
            storageError(403, "AccessDenied");
            return;
        }
        auto& upload = uploads[uploadId];
        const std::string granted = upload["grants"][part]["checksumSha256"].get<std::string>();
        const std::string sent = req.get_header_value("x-amz-checksum-sha256");
        auto& corrupt = platform.state["storage"]["corrupt"];
        const std::string corruptKey = uploadId + "/" + part;
        std::string actual = base64SHA256(req.body);
        if (corrupt.is_object() && corrupt.contains(corruptKey) &&
            corrupt[corruptKey].get<std::int64_t>() > 0) {
            corrupt[corruptKey] = corrupt[corruptKey].get<std::int64_t>() - 1;
            std::string damaged = req.body;
            if (!damaged.empty()) damaged[damaged.size() / 2] ^= 0x01;
            actual = base64SHA256(damaged);
        }
        if (sent != granted || sent != actual) {
            storageError(400, "BadDigest");
            return;
        }
        const auto file = partFiles().file(uploadId, part);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
        out.close();
        if (file.empty() || !out) {
            storageError(500, "InternalError");
            return;
        }
        upload["parts"][part] = {{"partNumber", std::stoll(part)},
                                 {"size", static_cast<std::int64_t>(req.body.size())},
                                 {"checksumSha256", actual}};
        res.status = 200;
        res.set_header("ETag", "\"" + actual + "\"");
    });

    server.Post(LocalPlatform::api("upload-complete"), [&platform](const httplib::Request& req,
                                                                   httplib::Response& res) {
        const auto token = platform.requireSession(req, res);
        if (!token) return;
        const auto body = LocalPlatform::jsonBody(req);
        std::lock_guard lock(platform.mutex);
        auto* upload = ownedUpload(platform, *token, body ? bodyUploadId(*body) : "", res);
        if (upload == nullptr) return;
        if ((*upload)["state"] == "aborted") {
            LocalPlatform::replyError(res, 409, "upload_not_open");
            return;
        }
        // Every part present and their sizes adding up to the announced size;
        // the object's checksum is the SHA-256 of the part digests, "-<count>".
        std::int64_t total = 0;
        std::string digests;
        const std::int64_t count = (*upload)["partCount"].get<std::int64_t>();
        for (std::int64_t n = 1; n <= count; ++n) {
            const std::string key = std::to_string(n);
            if (!(*upload)["parts"].contains(key)) {
                LocalPlatform::replyError(res, 409, "upload_incomplete",
                                          "part " + key + " is missing");
                return;
            }
            total += (*upload)["parts"][key]["size"].get<std::int64_t>();
            digests += base64Decoded((*upload)["parts"][key]["checksumSha256"].get<std::string>());
        }
        if (total != (*upload)["videoBytes"].get<std::int64_t>()) {
            LocalPlatform::replyError(res, 409, "upload_size_mismatch");
            return;
        }
        if ((*upload)["state"] != "uploaded") {
            // The recording's active time counts towards the participation.
            const auto& metadata = (*upload)["metadata"];
            const std::int64_t active = metadata.contains("activeDurationMs") &&
                                                metadata["activeDurationMs"].is_number_integer()
                                            ? metadata["activeDurationMs"].get<std::int64_t>()
                                            : 0;
            (*upload)["acceptedActiveMs"] = active;
            creditParticipation(platform, *token, *upload, bodyUploadId(*body), active);
        }
        (*upload)["state"] = "uploaded";
        (*upload)["verified"] = true;
        LocalPlatform::replySuccess(
            res, {{"state", "uploaded"},
                  {"verified", true},
                  {"videoBytes", total},
                  {"checksumSha256", base64SHA256(digests) + "-" + std::to_string(count)},
                  {"measuredDurationMs", nullptr},
                  {"acceptedActiveMs", (*upload)["acceptedActiveMs"]}});
    });

    server.Post(LocalPlatform::api("upload-abort"), [&platform](const httplib::Request& req,
                                                                httplib::Response& res) {
        const auto token = platform.requireSession(req, res);
        if (!token) return;
        const auto body = LocalPlatform::jsonBody(req);
        std::lock_guard lock(platform.mutex);
        auto* upload = ownedUpload(platform, *token, body ? bodyUploadId(*body) : "", res);
        if (upload == nullptr) return;
        (*upload)["state"] = "aborted";
        (*upload)["grants"] = nlohmann::json::object();
        LocalPlatform::replySuccess(res);
    });

    server.Get("/_control/storage/object", [&platform](const httplib::Request& req,
                                                       httplib::Response& res) {
        const std::string uploadId = req.get_param_value("uploadId");
        std::int64_t count = 0;
        {
            std::lock_guard lock(platform.mutex);
            const auto& uploads = platform.state["uploads"];
            if (!uploads.is_object() || !uploads.contains(uploadId)) {
                LocalPlatform::replyError(res, 404, "upload_not_found");
                return;
            }
            count = uploads[uploadId]["partCount"].get<std::int64_t>();
        }
        std::string object;
        for (std::int64_t n = 1; n <= count; ++n) {
            std::ifstream in(partFiles().file(uploadId, std::to_string(n)), std::ios::binary);
            if (!in) break;
            object.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        res.status = 200;
        res.set_content(object, "application/octet-stream");
    });

    server.Post("/_control/storage/corrupt", [&platform](const httplib::Request& req,
                                                         httplib::Response& res) {
        const auto body = LocalPlatform::jsonBody(req);
        if (!body || !body->contains("uploadId") || !(*body)["uploadId"].is_string() ||
            !body->contains("partNumber") || !(*body)["partNumber"].is_number_integer()) {
            LocalPlatform::replyError(res, 400, "invalid_request",
                                      "uploadId and partNumber needed");
            return;
        }
        std::lock_guard lock(platform.mutex);
        const std::string key = (*body)["uploadId"].get<std::string>() + "/" +
                                std::to_string((*body)["partNumber"].get<std::int64_t>());
        platform.state["storage"]["corrupt"][key] = body->value("times", std::int64_t{1});
        LocalPlatform::replySuccess(res);
    });
}

}  // namespace tolvane::local_platform
