/*
 * Decides which links may be opened and which storage URLs may be used. The constructor
 * lower-cases the configured hosts once, and each check lower-cases the URL's scheme and host
 * before comparing, so letter case does not matter. A link passes through URL parsing, then checks
 * on its form, and last the host and port rules for its scheme and kind. The two storage checks
 * are static and use no policy state; they share the header check and report every refusal through
 * the same exception.
 */
#include "TolvaneCore/Base/UrlPolicy.hpp"

#include <algorithm>

#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/DevelopmentHost.hpp"
#include "TolvaneCore/Base/HostRules.hpp"

namespace tolvane {

namespace {

[[noreturn]] void refuseStorage() { throw APIError("invalid_response"); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Neither header is required, so an empty map passes. Only names are compared, not values.
void validateStorageHeaders(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        const auto lower = ASCII::lowercased(name);
        if (lower != "x-amz-checksum-sha256" && lower != "content-type") refuseStorage();
    }
}

}  // namespace

UrlPolicy::UrlPolicy(std::string_view apiHost, const std::vector<std::string>& downloadHosts,
                     std::optional<std::int64_t> loopbackHTTPPort,
                     const std::optional<std::string>& developmentHTTPHost)
    : apiHost(ASCII::lowercased(apiHost)), loopbackHTTPPort(loopbackHTTPPort) {
    for (const auto& host : downloadHosts) this->downloadHosts.push_back(ASCII::lowercased(host));
    if (developmentHTTPHost) {
        auto lower = ASCII::lowercased(*developmentHTTPHost);
        // A host that is not allowed leaves the field absent, and httpHostAllowedForDevelopment
        // then falls back to its two fixed loopback names.
        if (DevelopmentHost::isAllowed(lower)) this->developmentHTTPHost = std::move(lower);
    }
}

bool UrlPolicy::httpHostAllowedForDevelopment(std::string_view host) const {
    if (developmentHTTPHost) {
        if (host == *developmentHTTPHost) return true;
        // A loopback development host also answers as "localhost".
        return DevelopmentHost::isLoopbackIPv4(*developmentHTTPHost) && host == "localhost";
    }
    return host == "localhost" || host == "127.0.0.1";
}

std::optional<URL> UrlPolicy::allowed(std::optional<std::string_view> link, LinkKind kind) const {
    // Trimming serves only the emptiness test. The untrimmed text is what gets parsed, so a link
    // with spaces around it is refused.
    if (!link || host_rules::trimmedWhitespace(*link).empty()) return std::nullopt;
    const std::string_view text = *link;
    if (text.size() > maximumLinkLength) return std::nullopt;
    auto url = URL::parse(text);
    if (!url || url->scheme().empty()) return std::nullopt;
    // "scheme:path" forms without slashes carry no authority to check.
    if (text.substr(url->scheme().size(), 3) != "://") return std::nullopt;
    if (url->user() || url->password()) return std::nullopt;
    // Independent of the parser: an "@" anywhere in the authority could hide the real host.
    const auto authorityStart = url->scheme().size() + 3;
    const auto authorityEnd = text.find_first_of("/?#", authorityStart);
    const auto authority = text.substr(
        authorityStart, authorityEnd == text.npos ? text.npos : authorityEnd - authorityStart);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (!url->host() || url->host()->empty()) return std::nullopt;
    const auto host = ASCII::lowercased(*url->host());
    const auto scheme = ASCII::lowercased(url->scheme());

    if (scheme == "https") {
        if (url->port() && *url->port() != 443) return std::nullopt;
        bool hostOK = false;
        // Terms and contact links may use the API host or a listed download host, while each store
        // kind accepts exactly one host.
        switch (kind) {
            case LinkKind::terms:
            case LinkKind::contact:
                hostOK = host == apiHost || std::find(downloadHosts.begin(), downloadHosts.end(),
                                                      host) != downloadHosts.end();
                break;
            case LinkKind::play:
                hostOK = host == playHost;
                break;
            case LinkKind::testFlight:
                hostOK = host == testFlightHost;
                break;
            case LinkKind::appStore:
                hostOK = host == appStoreHost;
                break;
        }
        if (!hostOK) return std::nullopt;
    } else if (scheme == "http") {
        if (kind != LinkKind::terms && kind != LinkKind::contact) return std::nullopt;
        if (!loopbackHTTPPort || url->port() != loopbackHTTPPort) return std::nullopt;
        if (!httpHostAllowedForDevelopment(host)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return url;
}

void UrlPolicy::validateS3(const URL& url, const std::map<std::string, std::string>& headers) {
    if (ASCII::lowercased(url.scheme()) != "https") refuseStorage();
    if (url.user() || url.password() || url.fragment()) refuseStorage();
    const auto host = ASCII::lowercased(url.host().value_or(""));
    // Both suffixes begin with a dot, so "notamazonaws.com" and the bare "amazonaws.com" fail. A
    // missing host has become an empty string and fails too.
    if (!endsWith(host, s3HostSuffix) && !endsWith(host, s3ChinaHostSuffix)) refuseStorage();
    validateStorageHeaders(headers);
}

void UrlPolicy::validateDevelopmentStorage(const URL& url,
                                           const std::map<std::string, std::string>& headers,
                                           std::string_view host) {
    const auto expectedHost = ASCII::lowercased(host);
    // The expected host is itself checked before the URL is compared with it, so a caller cannot
    // widen the rule by passing some other host.
    if (!DevelopmentHost::isAllowed(expectedHost)) refuseStorage();
    if (ASCII::lowercased(url.scheme()) != "http") refuseStorage();
    if (url.user() || url.password() || url.fragment()) refuseStorage();
    if (ASCII::lowercased(url.host().value_or("")) != expectedHost) refuseStorage();
    if (!url.port() || !DevelopmentHost::inPortRange(*url.port())) refuseStorage();
    validateStorageHeaders(headers);
}

}  // namespace tolvane
