#pragma once

// Here: the catalog fetched over libcurl (HostKit/Net).

#include <memory>
#include <optional>
#include <string>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneMacCore/Update/UpdateCatalog.hpp"

namespace tolvane {

// Fetches the release catalog anonymously (no cookies, cache or credentials),
// follows only the redirects the source allows, each with a fresh request,
// and reads at most 32,768 bytes of body.
class MacUpdateCatalogTransport final : public UpdateCatalogTransport {
public:
    static constexpr std::chrono::milliseconds requestTimeout{15'000};
    static constexpr std::chrono::milliseconds resourceTimeout{30'000};

    // `bundleID` decides whether a development source is allowed; `session`
    // is for tests (by default HostKit's anonymous session).
    explicit MacUpdateCatalogTransport(std::optional<std::string> bundleID,
                                       std::shared_ptr<HttpSession> session = nullptr);

    // Throws UpdateInstallError::failed for a source this bundle may not use
    // (before any traffic) and for a body over the cap; passes transfer errors
    // through. A status other than 200, a refused redirect's included, comes
    // back with an empty body.
    UpdateCatalogResponse fetchCatalog(const UpdateSource& source,
                                       std::stop_token stop = {}) const override;

private:
    std::optional<std::string> bundleID_;
    std::shared_ptr<HttpSession> session_;
};

}  // namespace tolvane
