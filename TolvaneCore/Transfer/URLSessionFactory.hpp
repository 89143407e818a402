#pragma once

// Here: a URL session is a libcurl exchange that keeps no cache and no cookies
// (HostKit/Net/HttpSession).

#include <memory>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Transfer/NoRedirectDelegate.hpp"

namespace tolvane {

// A session that carries platform requests and part uploads; shared by all
// calls of its owner and safe for concurrent use.
using URLSession = std::shared_ptr<HttpSession>;

struct URLSessionFactory final {
    URLSessionFactory() = delete;

    // Nothing kept between requests: no cache, no cookie store (a Set-Cookie
    // is never sent back), no credential store; redirects refused as
    // NoRedirectDelegate says; 60 s without a byte moving ends a request that
    // sets no timeout of its own. Each call makes a new session.
    static constexpr std::chrono::milliseconds requestTimeout{60'000};
    static URLSession makeEphemeral();
};

}  // namespace tolvane
