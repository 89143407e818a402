#pragma once

// Here: libcurl is never told to follow a Location (HostKit/Net/HttpSession).

#include <optional>

#include "HostKit/Net/HttpSession.hpp"

namespace tolvane {

// The redirect policy of every session the core makes: a redirect is never
// followed, so the 3xx reply itself (status, headers, body) reaches the caller
// as the final reply. The transport (HttpSession) never follows a Location on
// its own, so this answer is the whole policy; the request pipeline in
// addition accepts a reply only from the endpoint it asked.
class NoRedirectDelegate final {
public:
    // Always no new request, for every redirect.
    std::optional<HttpRequest> willPerformHTTPRedirection(const HttpResponse& /*redirect*/,
                                                          const HttpRequest& /*proposed*/) const {
        return std::nullopt;
    }
};

}  // namespace tolvane
