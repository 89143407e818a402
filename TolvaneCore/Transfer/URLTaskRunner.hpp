#pragma once

// Here: a URL task is one libcurl exchange on the calling thread (HostKit/Net/HttpSession).

#include <stop_token>
#include <string>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Transfer/URLSessionFactory.hpp"

namespace tolvane {

// Runs one URL task on the calling thread. Asking `stop` to stop, before or
// during the task, ends the transfer at once and the run throws
// CancellationError, even when a reply had already arrived.
struct URLTaskRunner final {
    URLTaskRunner() = delete;

    // One data task: the reply, with its body (empty when none arrived). A
    // redirect reply is returned as the reply. Transport failures throw
    // URLError unchanged.
    static HttpResponse data(const URLSession& session, const HttpRequest& request,
                             std::stop_token stop = {});

    // One upload task sending `body` with `request` (its own body is
    // replaced): the reply, its body dropped.
    static HttpResponse upload(const URLSession& session, HttpRequest request, std::string body,
                               std::stop_token stop = {});
};

}  // namespace tolvane
