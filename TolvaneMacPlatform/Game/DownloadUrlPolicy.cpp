/*
 * Filters addresses by scheme, host and port, and takes object keys out of storage addresses.
 * validate() parses the text and returns the URL unchanged or nullopt; s3ObjectKey() works on a
 * parsed URL, checks the host again by the same two patterns and needs no policy object. The
 * upload check uses both in that order, while matchesGameObject() relies on the key alone.
 */
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"

#include <algorithm>
#include <regex>

#include "HostKit/Text/ASCII.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// Makes "amazonaws.com" into "amazonaws\.com"; a bare dot in a pattern would match any character,
// so "amazonawsXcom" would pass.
std::string escapedDots(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// Compiled once on first use (thread-safe static initialisation), then only read.
const std::regex& virtualHostedPattern() {
    // Matches "clips.s3.amazonaws.com" and "clips.s3.eu-west-1.amazonaws.com". The part after "s3"
    // cannot contain a further dot, so "clips.s3.dualstack.eu-west-1.amazonaws.com" is refused.
    static const std::regex pattern("^[a-z0-9.-]+\\.s3[.-]?[a-z0-9-]*\\." +
                                    escapedDots(DownloadUrlPolicy::storageDomain) + "(" +
                                    escapedDots(DownloadUrlPolicy::chinaSuffix) + ")?$");
    return pattern;
}

const std::regex& pathStylePattern() {
    static const std::regex pattern("^s3[.-]?[a-z0-9-]*\\." +
                                    escapedDots(DownloadUrlPolicy::storageDomain) + "(" +
                                    escapedDots(DownloadUrlPolicy::chinaSuffix) + ")?$");
    return pattern;
}

bool isBucketName(const std::string& bucket) {
    // One first character, 1 to 61 in the middle and one last: 3 to 63 characters, with no dot or
    // dash at either end.
    static const std::regex pattern("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
    return std::regex_match(bucket, pattern);
}

}  // namespace

DownloadUrlPolicy DownloadUrlPolicy::forBundle(std::optional<std::string_view> bundleId) {
    return DownloadUrlPolicy{BuildMetadata::isDev(bundleId), false, std::nullopt};
}

bool DownloadUrlPolicy::isVirtualHostedStorageHost(const std::string& lowerHost) {
    return std::regex_match(lowerHost, virtualHostedPattern());
}

bool DownloadUrlPolicy::isPathStyleStorageHost(const std::string& lowerHost) {
    return std::regex_match(lowerHost, pathStylePattern());
}

std::optional<URL> DownloadUrlPolicy::validate(std::string_view address) const {
    if (address.empty() || address.size() > maxLength) return std::nullopt;
    // Printable ASCII without the space; every byte of a multi-byte character is >= 0x80.
    for (unsigned char c : address) {
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    }
    const std::optional<URL> url = URL::parse(address);
    if (!url) return std::nullopt;
    if (url->user() || url->password()) return std::nullopt;
    if (url->fragment()) return std::nullopt;
    const std::string scheme = ASCII::lowercased(url->scheme());
    if (scheme.empty()) return std::nullopt;
    if (!url->host()) return std::nullopt;
    const std::string host = ASCII::lowercased(*url->host());
    if (host.empty()) return std::nullopt;
    // Searches the raw text, so either character is refused anywhere, even in the query, and
    // however the parser reports an empty user name or fragment.
    if (address.find('#') != std::string_view::npos ||
        address.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> port = url->port();
    if (scheme == "https") {
        // Restricting without a fixture port still allows HTTPS storage, while the HTTP branch
        // below then refuses everything.
        if (restrictFixtureOrigin && fixturePort) return std::nullopt;
        if (port && *port != 443) return std::nullopt;
        if (isVirtualHostedStorageHost(host) || isPathStyleStorageHost(host)) return url;
        return std::nullopt;
    }
    if (scheme == "http") {
        if (!allowsLocalDevStack) return std::nullopt;
        // An HTTP address without a port would mean port 80, so the port has to be written out.
        if (!port || *port < 1024) return std::nullopt;
        if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "[::1]")
            return std::nullopt;
        if (restrictFixtureOrigin &&
            (host != "127.0.0.1" || !fixturePort || *fixturePort != *port)) {
            return std::nullopt;
        }
        return url;
    }
    return std::nullopt;
}

// Returns the segments in path order. An address that names only a bucket, such as a path-style
// "/clips", gives an empty list rather than nullopt; both key checks then refuse it by its length.
std::optional<std::vector<std::string>> DownloadUrlPolicy::s3ObjectKey(const URL& url) {
    if (!url.host()) return std::nullopt;
    const std::string host = ASCII::lowercased(*url.host());
    const bool pathStyle = isPathStyleStorageHost(host);
    if (!pathStyle && !isVirtualHostedStorageHost(host)) return std::nullopt;

    std::vector<std::string> pieces;
    const std::string& path = url.path();
    std::size_t start = 0;
    while (true) {
        // "/clips/a.mp4" splits into "", "clips" and "a.mp4"; the empty first piece shows that the
        // path began with a slash.
        const std::size_t slash = path.find('/', start);
        pieces.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!pieces.front().empty()) return std::nullopt;
    pieces.erase(pieces.begin());
    // An empty path gives one empty piece, which is the leading one: no key at all.
    if (path.empty()) pieces.clear();

    std::string bucket;
    if (pathStyle) {
        // In path style the first segment is the bucket and not part of the key.
        if (pieces.empty()) return std::nullopt;
        bucket = pieces.front();
        pieces.erase(pieces.begin());
    } else {
        std::size_t found = std::string::npos;
        // Searches from the right because a bucket name may itself contain ".s3.":
        // "my.s3.clips.s3.eu-west-1.amazonaws.com" gives the bucket "my.s3.clips". The host
        // pattern allows other characters right after ".s3"; here a dot or dash must follow.
        for (std::size_t at = host.size(); at-- > 0;) {
            if (host.compare(at, 3, ".s3") == 0 && at + 3 < host.size() &&
                (host[at + 3] == '.' || host[at + 3] == '-')) {
                found = at;
                break;
            }
        }
        if (found == std::string::npos) return std::nullopt;
        bucket = host.substr(0, found);
    }
    if (!isBucketName(bucket)) return std::nullopt;
    for (const std::string& piece : pieces) {
        // An empty piece comes from a double or trailing slash.
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    }
    return pieces;
}

bool DownloadUrlPolicy::matchesGameObject(const URL& url, std::string_view sha256) {
    const auto key = s3ObjectKey(url);
    if (!key) return false;
    const std::vector<std::string> expected{"varirode", "versions", "macos",
                                            std::string(sha256) + ".zip"};
    // The whole list is compared, so an extra prefix or a missing segment fails. The hash is
    // compared as spelled, without changing case.
    return *key == expected;
}

}  // namespace tolvane
