#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// The validated platform endpoint the API client is built with. There is no unvalidated way to
// make one: the constructor, `development` and `localPlatform` validate and throw
// APIError("invalid_config"); `release` and `invalid` are fixed.
struct ServerConfig final {
    // The production platform host.
    static constexpr std::string_view productionHost = "varirode.tolvane.com";
    // A host under ".invalid", which never resolves: the placeholder can reach nothing.
    static constexpr std::string_view invalidHost = "platform.invalid";

    // Scheme, host and optional port only; scheme and host lower-case.
    URL baseURL;
    // The platform's host name, lower-case.
    std::string apiHost;
    // Extra hosts for links and files, lower-case, no duplicates, in input order.
    std::vector<std::string> downloadHosts;
    // Development credential; only ever present when `isDevelopment`.
    std::optional<std::string> brokerToken;
    bool isDevelopment = false;
    // The never-reachable placeholder; the request pipeline refuses every request with it.
    bool isInvalid = false;

    // Validates `baseURL` (surrounding white space and one trailing "/" are forgiven). Plain
    // HTTP passes only on exactly 127.0.0.1 and only with `allowLoopbackHTTP`. Download hosts
    // that are not valid host names, and any broker token, are dropped silently.
    explicit ServerConfig(std::string_view baseURL,
                          const std::vector<std::string>& downloadHosts = {},
                          const std::optional<std::string>& brokerToken = std::nullopt,
                          bool allowLoopbackHTTP = false);

    // http://127.0.0.1:<port> with the broker token kept when it is well-formed; the port may
    // be 1 to 65535.
    static ServerConfig development(std::int64_t port,
                                    const std::optional<std::string>& brokerToken = std::nullopt);
    // http://<host>:<port> for a platform on a development host (loopback, private or
    // link-local IPv4) with a port in 1024 to 65535. Not a development configuration: no token.
    static ServerConfig localPlatform(std::string_view host, std::int64_t port);

    static const ServerConfig release;
    static const ServerConfig invalid;

    // "<scheme>://<apiHost>:<port>", the port written out even when it is the scheme's default
    // (443 for https, 80 otherwise), so the same server always has the same origin.
    std::string origin() const;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;

private:
    ServerConfig(URL baseURL, std::string apiHost, bool isInvalid);
    static ServerConfig validate(std::string_view baseURL,
                                 const std::vector<std::string>& downloadHosts,
                                 const std::optional<std::string>& brokerToken,
                                 bool allowLoopbackHTTP, bool isDevelopment,
                                 const std::optional<std::string>& developmentHTTPHost);
};

}  // namespace tolvane
