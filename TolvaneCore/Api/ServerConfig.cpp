/*
 * Takes the URL text apart, checks each piece and puts a new URL together from scheme, host and
 * port alone. The public constructor, development and localPlatform differ mainly in the arguments
 * they hand to validate, which holds the shared rules. A bad URL is refused with an exception,
 * while a bad download host or token is dropped and the configuration still results. The two fixed
 * configurations go through the private constructor and bypass validate.
 */
#include "TolvaneCore/Api/ServerConfig.hpp"

#include <algorithm>

#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/DevelopmentHost.hpp"
#include "TolvaneCore/Base/HostRules.hpp"

namespace tolvane {

namespace {

[[noreturn]] void refuse() { throw APIError("invalid_config"); }

URL fixedURL(std::string_view text) {
    auto url = URL::parse(text);
    if (!url) refuse();
    return *url;
}

// 32 to 512 bytes of ASCII letters, digits, "_" and "-".
bool isWellFormedBrokerToken(std::string_view token) {
    if (token.size() < 32 || token.size() > 512) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

}  // namespace

// Built during static initialisation, so a static initialiser in another source file must not read
// either constant: it may run first.
const ServerConfig ServerConfig::release{fixedURL("https://" + std::string(productionHost)),
                                         std::string(productionHost), false};
const ServerConfig ServerConfig::invalid{fixedURL("https://" + std::string(invalidHost)),
                                         std::string(invalidHost), true};

ServerConfig::ServerConfig(URL baseURL, std::string apiHost, bool isInvalid)
    : baseURL(std::move(baseURL)), apiHost(std::move(apiHost)), isInvalid(isInvalid) {}

ServerConfig::ServerConfig(std::string_view baseURL, const std::vector<std::string>& downloadHosts,
                           const std::optional<std::string>& brokerToken, bool allowLoopbackHTTP)
    : ServerConfig(
          validate(baseURL, downloadHosts, brokerToken, allowLoopbackHTTP, false, std::nullopt)) {}

ServerConfig ServerConfig::validate(std::string_view text,
                                    const std::vector<std::string>& downloadHosts,
                                    const std::optional<std::string>& brokerToken,
                                    bool allowLoopbackHTTP, bool isDevelopment,
                                    const std::optional<std::string>& developmentHTTPHost) {
    // Trimming comes first so that a "/" followed by blanks still counts as trailing. Only one
    // slash is removed; a second is left for the path check below.
    text = host_rules::trimmedWhitespace(text);
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);

    const auto parsed = URL::parse(text);
    if (!parsed) refuse();
    const auto scheme = ASCII::lowercased(parsed->scheme());
    if (scheme.empty()) refuse();
    if (parsed->user() || parsed->password()) refuse();
    if (parsed->query() || parsed->fragment()) refuse();
    if (!parsed->path().empty()) refuse();
    if (!parsed->host()) refuse();
    const auto host = ASCII::lowercased(*parsed->host());
    if (!host_rules::isValidHostName(host)) refuse();

    const bool schemeAccepted =
        scheme == "https" ||
        (scheme == "http" && ((allowLoopbackHTTP && host == "127.0.0.1") ||
                              (developmentHTTPHost && host == *developmentHTTPHost)));
    if (!schemeAccepted) refuse();

    std::string rebuilt = scheme + "://" + host;
    if (parsed->port()) rebuilt += ":" + std::to_string(*parsed->port());
    auto base = URL::parse(rebuilt);
    if (!base) refuse();

    ServerConfig config(std::move(*base), host, false);
    for (const auto& candidate : downloadHosts) {
        // Lower-casing before the search makes two spellings of one host count as duplicates; the
        // first one keeps its place.
        auto lower = ASCII::lowercased(candidate);
        if (!host_rules::isValidHostName(lower)) continue;
        if (std::find(config.downloadHosts.begin(), config.downloadHosts.end(), lower) !=
            config.downloadHosts.end()) {
            continue;
        }
        config.downloadHosts.push_back(std::move(lower));
    }
    // A malformed token does not refuse the configuration, it is just left out. The public
    // constructor passes isDevelopment as false, so a token given there never gets past this test.
    if (isDevelopment && brokerToken && isWellFormedBrokerToken(*brokerToken)) {
        config.brokerToken = brokerToken;
    }
    config.isDevelopment = isDevelopment;
    return config;
}

ServerConfig ServerConfig::development(std::int64_t port,
                                       const std::optional<std::string>& brokerToken) {
    // Wider than the range localPlatform uses: port 80 is accepted here and refused there.
    if (port < 1 || port > 65535) refuse();
    return validate("http://127.0.0.1:" + std::to_string(port), {}, brokerToken, true, true,
                    std::nullopt);
}

ServerConfig ServerConfig::localPlatform(std::string_view host, std::int64_t port) {
    // Checked before the text is joined: an allowed host consists of digits and dots, so nothing
    // in it can shift where the host ends and the port begins.
    if (!DevelopmentHost::inPortRange(port) || !DevelopmentHost::isAllowed(host)) refuse();
    return validate("http://" + std::string(host) + ":" + std::to_string(port), {}, std::nullopt,
                    false, false, std::string(host));
}

std::string ServerConfig::origin() const {
    const auto scheme = ASCII::lowercased(baseURL.scheme());
    const auto port = baseURL.port() ? *baseURL.port() : (scheme == "https" ? 443 : 80);
    return scheme + "://" + apiHost + ":" + std::to_string(port);
}

}  // namespace tolvane
