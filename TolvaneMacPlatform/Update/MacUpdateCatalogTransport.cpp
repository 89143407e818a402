/*
 * Fetches the update catalog with one GET per hop, looping until a response is not a redirect the
 * source allows. The source is checked against the bundle identifier first. A single deadline is
 * then set for the whole fetch, so following redirects cannot extend it. A body goes back to the
 * caller only with status 200, complete and within the size cap.
 */
#include "TolvaneMacPlatform/Update/MacUpdateCatalogTransport.hpp"

#include <chrono>

#include "HostKit/Net/URLError.hpp"
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

namespace tolvane {

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A null session is replaced by the anonymous one, which takes its timeout in seconds: 15,000 ms
// becomes 15.0.
MacUpdateCatalogTransport::MacUpdateCatalogTransport(std::optional<std::string> bundleID,
                                                     std::shared_ptr<HttpSession> session)
    : bundleID_(std::move(bundleID)),
      session_(
          session ? std::move(session)
                  : AnonymousHTTP::session(std::chrono::duration<double>(requestTimeout).count())) {
}

UpdateCatalogResponse MacUpdateCatalogTransport::fetchCatalog(const UpdateSource& source,
                                                              std::stop_token stop) const {
    if (!source.isAllowed(bundleID_)) throw UpdateInstallError(UpdateInstallError::Code::failed);
    const auto deadline = std::chrono::steady_clock::now() + resourceTimeout;
    URL target = source.catalogURL();
    // Counts this fetch's redirects only; nothing is shared between fetches.
    int redirects = 0;
    for (;;) {
        // Each hop gets only what remains of the 30 s: after a first hop of 12 s, the next may
        // take 18 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw URLError(URLError::timedOut, "the catalog took too long");
        HttpRequest request;
        request.method = "GET";
        request.url = target.absoluteString();
        request.headers = {{"Accept-Encoding", "identity"}};
        request.idleTimeout = requestTimeout;
        request.totalTimeout = left;
        request.maxBodyBytes = UpdateCatalog::maximumBodyBytes;
        const HttpResponse response = session_->perform(request, stop);
        if (isRedirect(response.status)) {
            const auto next = AnonymousHTTP::redirectTarget(target, response.headers);
            // The source sees the number of redirects already followed, 0 for the first. A refused
            // or absent target falls through to the status check, so a 302 comes back as 302 with
            // an empty body.
            if (next && source.allowsCatalogRedirect(*next, redirects)) {
                ++redirects;
                target = *next;
                continue;
            }
        }
        if (response.status != 200) return {response.status, {}};
        if (!response.bodyComplete || response.body.size() > UpdateCatalog::maximumBodyBytes) {
            throw UpdateInstallError(UpdateInstallError::Code::failed);
        }
        return {200, response.body};
    }
}

}  // namespace tolvane
