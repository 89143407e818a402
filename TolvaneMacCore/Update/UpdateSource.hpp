#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// Where the release catalog comes from, and which URLs an update may touch.
// A release build always uses the production catalog; a DEV build may use a
// catalog on the loopback address served by a local test server.
class UpdateSource final {
public:
    static constexpr int maximumRedirects = 3;
    static constexpr std::string_view catalogPath = "/download/macos/latest.json";

    static UpdateSource production() { return UpdateSource{}; }
    static UpdateSource development(URL url) { return UpdateSource{std::move(url)}; }

    bool isProduction() const { return !development_; }
    // The development catalog's URL; none for production.
    const std::optional<URL>& developmentURL() const { return development_; }

    // https://<production host>/download/macos/latest.json, or the
    // development URL unchanged.
    URL catalogURL() const;

    // A development source for `text` when it parses and is allowed for the
    // running bundle; none otherwise.
    static std::optional<UpdateSource> developmentCatalog(std::string_view text,
                                                          std::optional<std::string_view> bundleID);

    // Production always; development only in the DEV build and for a
    // loopback URL.
    bool isAllowed(std::optional<std::string_view> bundleID) const;

    // Production only, at most three redirects, each to an official URL.
    bool allowsCatalogRedirect(const URL& target, int followed) const;
    // Production only, at most three redirects, each to any https URL.
    bool allowsArtifactRedirect(const URL& target, int followed) const;
    // May the release archive at `url` be downloaded from this source?
    bool allowsArtifact(const URL& url) const;

    // The URL classes the rules above are made of.
    static bool isLoopback(const URL& url);
    static bool isHTTPS(const URL& url);
    static bool isOfficial(const URL& url);

    friend bool operator==(const UpdateSource&, const UpdateSource&) = default;

private:
    UpdateSource() = default;
    explicit UpdateSource(URL url) : development_(std::move(url)) {}

    std::optional<URL> development_;
};

}  // namespace tolvane
