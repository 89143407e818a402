#pragma once

// Here: each part is PUT over libcurl (HostKit/Net/HttpSession).

#include "TolvaneCore/Transfer/PartTransport.hpp"
#include "TolvaneCore/Transfer/URLSessionFactory.hpp"

namespace tolvane {

// PUTs part bodies over a URL session (by default an ephemeral, cache-free,
// redirect-refusing one). Immutable; safe from any thread.
class URLSessionPartTransport final : public PartTransport {
public:
    static constexpr std::chrono::milliseconds timeout{60'000};

    explicit URLSessionPartTransport(URLSession session = nullptr);

    // Throws CancellationError when `stop` was asked before sending or is
    // asked during the PUT; URLError for transport failures; APIError
    // "invalid_response" when a granted header cannot be sent safely (a CR,
    // LF or NUL in it), before anything is sent.
    int putPart(const URL& url, const std::map<std::string, std::string>& headers, std::string body,
                std::stop_token stop = {}) override;

    const URLSession& session() const { return session_; }

private:
    URLSession session_;
};

}  // namespace tolvane
