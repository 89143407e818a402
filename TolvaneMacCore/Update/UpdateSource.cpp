/*
 * Holds the rules for where the updater may fetch from. A source is either the production catalog
 * or a development URL, and `development_` decides which set of rules applies. Production needs
 * the official HTTPS host and a fixed archive folder, while development needs a loopback URL and a
 * DEV bundle identifier. Redirects are followed for production only.
 */
#include "TolvaneMacCore/Update/UpdateSource.hpp"

#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isNameChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }

// One letter or digit, then letters, digits, ".", "_" or "-"; `maxRest` caps
// the characters after the first.
bool isSegment(std::string_view text, std::size_t maxRest) {
    // The test for empty text comes first because front() needs a character and size() - 1 would
    // wrap around at zero.
    if (text.empty() || !isAlnum(text.front()) || text.size() - 1 > maxRest) return false;
    for (char c : text.substr(1)) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

constexpr std::string_view zipSuffix = ".zip";

bool endsWithZip(std::string_view text) {
    // Strictly longer, so ".zip" with nothing before it is refused.
    return text.size() > zipSuffix.size() &&
           text.substr(text.size() - zipSuffix.size()) == zipSuffix;
}

// "/download/macos/bin/" and a name of at most 121 characters ending in ".zip".
bool isProductionArchivePath(std::string_view path) {
    constexpr std::string_view folder = "/download/macos/bin/";
    // A path shorter than the folder gives a shorter piece and fails here, so the substr() below
    // never starts past the end.
    if (path.substr(0, folder.size()) != folder) return false;
    const std::string_view name = path.substr(folder.size());
    if (!endsWithZip(name)) return false;
    // One first character, up to 116 more and the four of ".zip" make the 121 allowed.
    return isSegment(name.substr(0, name.size() - zipSuffix.size()), 116);
}

// One or more "/"-led segments, the last ending in ".zip".
bool isDevelopmentArchivePath(std::string_view path) {
    if (!endsWithZip(path)) return false;
    std::string_view rest = path.substr(0, path.size() - zipSuffix.size());
    if (rest.empty() || rest.front() != '/') return false;
    // Each round starts at a "/". For "/a/b.zip" the rest is "/a/b": "a" is tested, then "/b"
    // remains, "b" is tested and nothing is left. "/a//b.zip" fails on the empty segment between
    // the slashes.
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!isSegment(segment, std::string_view::npos)) return false;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return true;
}

bool hasNoCredentials(const URL& url) { return !url.user() && !url.password(); }

}  // namespace

URL UpdateSource::catalogURL() const {
    if (development_) return *development_;
    // Dereferenced without a test, so the production host and `catalogPath` must always form a URL
    // that parses.
    return *URL::parse("https://" + std::string(ServerConfig::productionHost) +
                       std::string(catalogPath));
}

std::optional<UpdateSource> UpdateSource::developmentCatalog(
    std::string_view text, std::optional<std::string_view> bundleID) {
    auto url = URL::parse(text);
    if (!url) return std::nullopt;
    // The source is built first so that isAllowed() can judge it; a refused one is dropped here
    // and does not reach the caller.
    UpdateSource source = development(std::move(*url));
    if (!source.isAllowed(bundleID)) return std::nullopt;
    return source;
}

bool UpdateSource::isAllowed(std::optional<std::string_view> bundleID) const {
    if (!development_) return true;
    return BuildMetadata::isDev(bundleID) && isLoopback(*development_);
}

bool UpdateSource::allowsCatalogRedirect(const URL& target, int followed) const {
    // `followed` counts the redirects already taken, so the last accepted value is
    // maximumRedirects - 1. A negative count is refused.
    return !development_ && followed >= 0 && followed < maximumRedirects && isOfficial(target);
}

bool UpdateSource::allowsArtifactRedirect(const URL& target, int followed) const {
    // Wider than the catalog rule: the target may be on another host as long as it is HTTPS
    // without credentials.
    return !development_ && followed >= 0 && followed < maximumRedirects && isHTTPS(target);
}

bool UpdateSource::allowsArtifact(const URL& url) const {
    if (url.query() || url.fragment()) return false;
    // The path as written, percent-escapes kept, so an encoded character never
    // matches the name rules below.
    const std::string& path = url.path();
    // The name rules allow dots inside a segment, so "a..b.zip" would otherwise pass; two dots in
    // a row are refused anywhere in the path.
    if (path.find("..") != std::string::npos) return false;
    if (!development_) return isOfficial(url) && isProductionArchivePath(path);
    // The archive must come from the same port as the catalog: with the catalog on 8080, an
    // archive on 8081 is refused. isLoopback() has already made sure that both ports are present.
    return isLoopback(*development_) && isLoopback(url) && development_->port() == url.port() &&
           isDevelopmentArchivePath(path);
}

bool UpdateSource::isLoopback(const URL& url) {
    const auto port = url.port();
    // The port must be present and the host must be the literal address, so "localhost" is
    // refused.
    return port && *port >= 1 && *port <= 65535 && equalsIgnoringCase(url.scheme(), "http") &&
           url.host() && *url.host() == "127.0.0.1" && hasNoCredentials(url) && !url.fragment() &&
           !url.path().empty();
}

bool UpdateSource::isHTTPS(const URL& url) {
    return equalsIgnoringCase(url.scheme(), "https") && url.host() && !url.host()->empty() &&
           hasNoCredentials(url);
}

bool UpdateSource::isOfficial(const URL& url) {
    // isHTTPS() has to run first, because it establishes that the host dereferenced next is there.
    // An absent port and 443 are treated alike.
    return isHTTPS(url) && equalsIgnoringCase(*url.host(), ServerConfig::productionHost) &&
           (!url.port() || *url.port() == 443);
}

}  // namespace tolvane
