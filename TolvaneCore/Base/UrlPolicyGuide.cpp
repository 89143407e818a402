// The guide video's download address rule, kept beside the guide descriptor's
// needs but declared on UrlPolicy so every fetcher of the video asks the same
// question.

#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Base/DevelopmentHost.hpp"
#include "TolvaneCore/Base/UrlPolicy.hpp"

namespace tolvane {

namespace {

// 2 KiB of address is far beyond any presigned URL the platform mints.
constexpr std::size_t maximumGuideAddressBytes = 2048;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "s3", an optional "." or "-", then letters, digits and hyphens only.
bool isS3Tail(std::string_view text) {
    if (text.substr(0, 2) != "s3") return false;
    std::size_t i = 2;
    if (i < text.size() && (text[i] == '.' || text[i] == '-')) ++i;
    for (; i < text.size(); ++i) {
        if (!isLowerAlnum(text[i]) && text[i] != '-') return false;
    }
    return true;
}

// A letter or digit, then letters, digits, dots and hyphens.
bool isBucket(std::string_view text) {
    if (text.empty() || !isLowerAlnum(text.front())) return false;
    for (char c : text) {
        if (!isLowerAlnum(c) && c != '.' && c != '-') return false;
    }
    return true;
}

}  // namespace

bool UrlPolicy::isS3Host(std::string_view lowerCaseHost) {
    // Bucket form "<bucket>.s3[.-]<variant>.amazonaws.com[.cn]", service form
    // the same without "<bucket>.". The variant (a region or endpoint kind,
    // possibly empty) never holds a dot. Matched by hand rather than with
    // std::regex, whose backtracking recurses once per character and could
    // exhaust the stack on a 2 KiB host.
    std::string_view rest = lowerCaseHost;
    if (endsWith(rest, s3ChinaHostSuffix)) {
        rest.remove_suffix(s3ChinaHostSuffix.size());
    } else if (endsWith(rest, s3HostSuffix)) {
        rest.remove_suffix(s3HostSuffix.size());
    } else {
        return false;
    }
    if (isS3Tail(rest)) return true;
    for (std::size_t dot = rest.find('.'); dot != std::string_view::npos;
         dot = rest.find('.', dot + 1)) {
        if (isBucket(rest.substr(0, dot)) && isS3Tail(rest.substr(dot + 1))) return true;
    }
    return false;
}

std::optional<URL> UrlPolicy::allowedGuideDownload(std::optional<std::string_view> text) const {
    if (!text || text->empty()) return std::nullopt;
    if (text->size() > maximumGuideAddressBytes) return std::nullopt;
    // Printable ASCII without the space: an address must arrive percent-encoded.
    for (unsigned char c : *text) {
        if (c < 33 || c > 126) return std::nullopt;
    }
    // A fragment or an "@" anywhere could make the address look like one
    // host to us and another to the transfer layer.
    if (text->find_first_of("#@") != std::string_view::npos) return std::nullopt;

    std::optional<URL> url = URL::parse(*text);
    if (!url) return std::nullopt;
    if (url->user() || url->password() || url->fragment()) return std::nullopt;
    if (url->scheme().empty() || !url->host() || url->host()->empty()) return std::nullopt;
    const std::string scheme = ASCII::lowercased(url->scheme());
    const std::string host = ASCII::lowercased(*url->host());
    if (text->substr(url->scheme().size(), 3) != "://") return std::nullopt;

    if (scheme == "https") {
        if (url->port() && *url->port() != 443) return std::nullopt;
        if (!isS3Host(host)) return std::nullopt;
        return url;
    }
    if (scheme == "http") {
        // Only the DEV local platform serves the guide over plain HTTP.
        if (!loopbackHTTPPort) return std::nullopt;
        if (!httpHostAllowedForDevelopment(host)) return std::nullopt;
        if (!url->port() || !DevelopmentHost::inPortRange(*url->port())) return std::nullopt;
        return url;
    }
    return std::nullopt;
}

}  // namespace tolvane
