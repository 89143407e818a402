// The recorder's release catalog and release archives, as the self-update
// fetches them. Scripted faults (oversized bodies, redirects, statuses) reach
// these paths like any other.
//
//   POST /_control/updates/catalog              raw bytes served as the catalog
//   DELETE /_control/updates/catalog            no catalog: 404
//   POST /_control/updates/archives?name=NAME   raw archive bytes; replies {"url", "bytes",
//   "sha256"} GET /download/macos/latest.json GET /download/macos/bin/NAME
// state["updates"]: {"catalogRequests": N, "archiveRequests": N}.

#include <map>
#include <memory>
#include <string>

#include "LocalPlatform.hpp"

namespace tolvane::local_platform {

namespace {

// Keeps one catalog and a set of named archives in memory and serves them back over HTTP. The
// control handlers write this state and the download handlers read it, all through one shared
// instance that lives as long as the handlers do. Bodies are stored and returned unparsed, so a
// malformed catalog reaches the client as posted. The same platform mutex guards this state and
// the request counters in the platform's JSON state.
struct UpdatesState {
    // Empty optional means 404; an empty posted body still counts as a catalog and is served.
    std::optional<std::string> catalog;
    std::map<std::string, std::string> archives;
};

// Accepts names that fit one URL path segment unescaped, since the name is pasted into the reply's
// url and matched by the download route. "app-1.2.zip" passes; "a/b" fails at the slash and "..",
// at its leading dot.
bool isPlainName(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

void registerUpdateRoutes(LocalPlatform& platform) {
    auto updates = std::make_shared<UpdatesState>();
    auto& server = platform.server;
    {
        std::lock_guard lock(platform.mutex);
        // The download handlers read these counters with get<int>(), which throws on null, so both
        // must exist before the first request.
        platform.state["updates"] = {{"catalogRequests", 0}, {"archiveRequests", 0}};
    }

    server.Post("/_control/updates/catalog",
                [&platform, updates](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(platform.mutex);
                    updates->catalog = req.body;
                    LocalPlatform::replySuccess(res);
                });
    server.Delete("/_control/updates/catalog",
                  [&platform, updates](const httplib::Request&, httplib::Response& res) {
                      std::lock_guard lock(platform.mutex);
                      updates->catalog.reset();
                      LocalPlatform::replySuccess(res);
                  });
    server.Post("/_control/updates/archives", [&platform, updates](const httplib::Request& req,
                                                                   httplib::Response& res) {
        // A missing parameter gives an empty string, which isPlainName refuses.
        const std::string name = req.get_param_value("name");
        if (!isPlainName(name)) {
            LocalPlatform::replyError(res, 400, "bad_name");
            return;
        }
        std::lock_guard lock(platform.mutex);
        // Posting the same name again replaces the earlier archive.
        updates->archives[name] = req.body;
        LocalPlatform::replySuccess(res, {{"url", platform.baseURL + "/download/macos/bin/" + name},
                                          {"bytes", req.body.size()},
                                          {"sha256", LocalPlatform::sha256Hex(req.body)}});
    });

    server.Get("/download/macos/latest.json",
               [&platform, updates](const httplib::Request&, httplib::Response& res) {
                   std::lock_guard lock(platform.mutex);
                   // Counted before the lookup, so requests answered 404 are included.
                   platform.state["updates"]["catalogRequests"] =
                       platform.state["updates"]["catalogRequests"].get<int>() + 1;
                   if (!updates->catalog) {
                       res.status = 404;
                       return;
                   }
                   res.set_content(*updates->catalog, "application/json");
               });
    // The group excludes slashes, so it captures exactly one segment, the key used when the
    // archive was stored.
    server.Get(R"(/download/macos/bin/([^/]+))",
               [&platform, updates](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(platform.mutex);
                   platform.state["updates"]["archiveRequests"] =
                       platform.state["updates"]["archiveRequests"].get<int>() + 1;
                   const auto found = updates->archives.find(req.matches[1].str());
                   if (found == updates->archives.end()) {
                       res.status = 404;
                       return;
                   }
                   res.set_content(found->second, "application/zip");
               });
}

}  // namespace tolvane::local_platform
