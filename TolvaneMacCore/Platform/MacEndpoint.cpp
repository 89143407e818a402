/*
 * Picks the endpoint from the bundle identifier and launch arguments, then derives the server
 * configuration, link policy and relaunch arguments from that one choice. The identifier is tested
 * first, so arguments matter only for the development build. The built-in platform and none have
 * no server configuration, yet still get a link policy, bound to the invalid host.
 */
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// One to five ASCII digits within the local port range; "09000" is 9000.
std::optional<std::int64_t> localPort(std::string_view text) {
    // Five digits keep the sum at 99,999 or less; "009000" is refused for its length.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::int64_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < MacEndpoint::localPortMin || port > MacEndpoint::localPortMax) return std::nullopt;
    return port;
}

}  // namespace

MacEndpoint MacEndpoint::resolve(const std::vector<std::string>& arguments,
                                 const std::optional<std::string>& bundleId) {
    if (!bundleId) return {None{}};
    if (*bundleId == BuildMetadata::releaseBundleId) return {Production{}};
    if (*bundleId != BuildMetadata::devBundleId) return {None{}};
    // With "=" in the prefix, an argument such as "--local-platformX" matches neither test and the
    // search goes on.
    const std::string withValue = std::string(localOption) + "=";
    for (const auto& argument : arguments) {
        if (argument == localOption) return {Local{defaultLocalPort}};
        if (argument.compare(0, withValue.size(), withValue) == 0) {
            if (const auto port = localPort(std::string_view(argument).substr(withValue.size()))) {
                return {Local{*port}};
            }
            // The search ends here, so a later valid option cannot replace a bad one:
            // "--local-platform=80" gives none because 80 is below 1024.
            return {None{}};
        }
    }
    return {StandIn{}};
}

std::vector<std::string> MacEndpoint::relaunchArguments() const {
    if (const auto* local = std::get_if<Local>(&kind)) {
        return {std::string(localOption) + "=" + std::to_string(local->port)};
    }
    return {};
}

ServerConfig MacEndpoint::serverConfig() const {
    if (const auto* local = std::get_if<Local>(&kind)) {
        return ServerConfig("http://127.0.0.1:" + std::to_string(local->port), {}, std::nullopt,
                            true);
    }
    if (std::holds_alternative<Production>(kind)) return ServerConfig::release;
    throw APIError("invalid_config");
}

UrlPolicy MacEndpoint::urlPolicy() const {
    if (const auto* local = std::get_if<Local>(&kind)) {
        // Must name the same host and port as serverConfig(), or links from the local platform
        // would be judged against another address.
        return UrlPolicy("127.0.0.1", {}, local->port, std::nullopt);
    }
    if (std::holds_alternative<Production>(kind)) return UrlPolicy(productionHost);
    return UrlPolicy(ServerConfig::invalidHost);
}

bool MacEndpoint::allowsPageLink(std::string_view link) const {
    return urlPolicy().allowed(link, LinkKind::terms).has_value();
}

}  // namespace tolvane
