#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"

#include <stdexcept>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Transfer/URLTaskRunner.hpp"

namespace tolvane {

URLSessionPartTransport::URLSessionPartTransport(URLSession session)
    : session_(session ? std::move(session) : URLSessionFactory::makeEphemeral()) {}

int URLSessionPartTransport::putPart(const URL& url,
                                     const std::map<std::string, std::string>& headers,
                                     std::string body, std::stop_token stop) {
    throwIfCancelled(stop);
    HttpRequest request;
    request.method = "PUT";
    request.url = url.absoluteString();
    request.idleTimeout = timeout;
    for (const auto& [name, value] : headers) {
        // The headers come from the platform's grant: one that would split the
        // request is bad server data, not something to put on the wire.
        if (!HttpSession::isSafeHeader(name, value)) throw APIError("invalid_response");
        request.headers.emplace_back(name, value);
    }
    try {
        return URLTaskRunner::upload(session_, std::move(request), std::move(body), stop).status;
    } catch (const std::invalid_argument&) {
        // A granted Content-Length that disagrees with the body: the storage
        // would read a different body than ours. Nothing was sent.
        throw APIError("invalid_response");
    }
}

}  // namespace tolvane
