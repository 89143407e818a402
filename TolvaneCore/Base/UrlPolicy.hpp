#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Base/LinkKind.hpp"
#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// The allow-list for links that arrive in platform replies, and the check of object-storage
// URLs with the headers we would send to them. A link that fails is treated as absent by its
// reader; a storage URL that fails throws APIError("invalid_response").
struct UrlPolicy final {
    static constexpr std::string_view playHost = "play.google.com";
    static constexpr std::string_view testFlightHost = "testflight.apple.com";
    static constexpr std::string_view appStoreHost = "apps.apple.com";
    static constexpr std::string_view s3HostSuffix = ".amazonaws.com";
    static constexpr std::string_view s3ChinaHostSuffix = ".amazonaws.com.cn";
    // Links longer than this are refused outright, before parsing.
    static constexpr std::size_t maximumLinkLength = 2048;

    std::string apiHost;                     // lower-case
    std::vector<std::string> downloadHosts;  // lower-case, as given (not filtered)
    std::optional<std::int64_t> loopbackHTTPPort;
    std::optional<std::string> developmentHTTPHost;  // lower-case; absent unless an allowed host

    explicit UrlPolicy(std::string_view apiHost, const std::vector<std::string>& downloadHosts = {},
                       std::optional<std::int64_t> loopbackHTTPPort = std::nullopt,
                       const std::optional<std::string>& developmentHTTPHost = std::nullopt);

    // The URL of `link` when it is acceptable for `kind`, otherwise absent.
    std::optional<URL> allowed(std::optional<std::string_view> link, LinkKind kind) const;
    // Whether a lower-case host is acceptable for plain HTTP under this policy.
    bool httpHostAllowedForDevelopment(std::string_view host) const;

    // The orientation video's download address (defined in UrlPolicyGuide.cpp): https on an
    // S3 endpoint host on the default port, or, only under a loopback HTTP port, plain http to
    // the development host with an explicit port in 1024 to 65535. Absent means refused.
    std::optional<URL> allowedGuideDownload(std::optional<std::string_view> text) const;
    // Whether a lower-case host is an S3 endpoint name, bucket form ("b.s3.eu-west-1...") or
    // service form ("s3-eu-west-1..."), under the commercial or the China-region domain.
    static bool isS3Host(std::string_view lowerCaseHost);

    // https on an S3 host (a subdomain of either suffix), no credentials or fragment, headers
    // limited to "x-amz-checksum-sha256" and "content-type" (any letter case).
    static void validateS3(const URL& url, const std::map<std::string, std::string>& headers);
    // Plain http on exactly `host` (an allowed development host) with an explicit port in
    // 1024 to 65535, no credentials or fragment, headers as for S3.
    static void validateDevelopmentStorage(const URL& url,
                                           const std::map<std::string, std::string>& headers,
                                           std::string_view host);

    friend bool operator==(const UrlPolicy&, const UrlPolicy&) = default;
};

}  // namespace tolvane
