#include "TolvaneCore/Transfer/URLTaskRunner.hpp"

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"

namespace tolvane {

namespace {

HttpResponse run(const URLSession& session, const HttpRequest& request,
                 const std::stop_token& stop) {
    if (!session) throw URLError(URLError::cannotLoadFromNetwork, "no session");
    HttpResponse reply = session->perform(request, stop);
    // A cancel that lands after the last byte still wins over the reply.
    throwIfCancelled(stop);
    if (reply.status == 0) throw URLError(URLError::badServerResponse);
    return reply;
}

}  // namespace

HttpResponse URLTaskRunner::data(const URLSession& session, const HttpRequest& request,
                                 std::stop_token stop) {
    return run(session, request, stop);
}

HttpResponse URLTaskRunner::upload(const URLSession& session, HttpRequest request, std::string body,
                                   std::stop_token stop) {
    request.body = std::move(body);
    // The reply body is dropped, so there is no reason to take in more than a
    // storage error page's worth of it.
    if (!request.maxBodyBytes) request.maxBodyBytes = 64 * 1024;
    HttpResponse reply = run(session, request, stop);
    reply.body.clear();
    return reply;
}

}  // namespace tolvane
