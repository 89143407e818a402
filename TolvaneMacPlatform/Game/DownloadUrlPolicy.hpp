#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// Which server-supplied download addresses we fetch: object storage over HTTPS on 443 (virtual-
// hosted or path style, standard or China-region domain), and, in the DEV build only, plain HTTP
// to a loopback address on an unprivileged port. Pure; a refused address is simply none.
struct DownloadUrlPolicy {
    bool allowsLocalDevStack = false;
    // Narrow everything to the storage fixture: loopback HTTP only to 127.0.0.1 on
    // `fixturePort`, and no HTTPS at all while a fixture port is set.
    bool restrictFixtureOrigin = false;
    std::optional<std::int64_t> fixturePort;

    static constexpr std::size_t maxLength = 2048;  // UTF-8 bytes
    static constexpr std::string_view storageDomain = "amazonaws.com";
    static constexpr std::string_view chinaSuffix = ".cn";

    static DownloadUrlPolicy production() { return {}; }
    // The application's default: the local DEV stack only for the DEV bundle identifier.
    static DownloadUrlPolicy forBundle(std::optional<std::string_view> bundleId);

    std::optional<URL> validate(std::string_view address) const;

    // The object key (path segments without the bucket) of a well-formed object-storage address.
    static std::optional<std::vector<std::string>> s3ObjectKey(const URL& url);
    // The key is exactly varirode/versions/macos/<sha256>.zip.
    static bool matchesGameObject(const URL& url, std::string_view sha256);

    // Whether a lower-cased host matches the virtual-hosted (1) or path-style (2) pattern.
    static bool isVirtualHostedStorageHost(const std::string& lowerHost);
    static bool isPathStyleStorageHost(const std::string& lowerHost);

    friend bool operator==(const DownloadUrlPolicy&, const DownloadUrlPolicy&) = default;
};

}  // namespace tolvane
