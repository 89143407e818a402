#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Enrollment/InstallPayload.hpp"

namespace tolvane {

// A validated Steam install offer: the application's store page, the
// key-redemption link found among the steps, and the remaining step lines.
// The redemption link carries a product key, so no printed form shows any
// field.
class SteamInstall final {
public:
    static constexpr std::string_view storeHost = "store.steampowered.com";

    // No value when the payload is not a usable Steam offer.
    static std::optional<SteamInstall> from(const InstallPayload& payload);
    // The same rules over the payload's parts: its kind, raw object and the
    // non-blank step lines.
    static std::optional<SteamInstall> from(std::string_view kind, const JSONValue& rawPayload,
                                            const std::vector<std::string>& steps);

    const std::vector<std::string>& instructions() const { return instructions_; }
    const URL& storeURL() const { return storeURL_; }
    const std::optional<URL>& redemptionURL() const { return redemptionURL_; }

    std::string description() const { return "SteamInstall"; }
    std::string debugDescription() const { return "SteamInstall"; }

    friend bool operator==(const SteamInstall&, const SteamInstall&) = default;

private:
    SteamInstall(std::vector<std::string> instructions, URL storeURL,
                 std::optional<URL> redemptionURL)
        : instructions_(std::move(instructions)),
          storeURL_(std::move(storeURL)),
          redemptionURL_(std::move(redemptionURL)) {}

    std::vector<std::string> instructions_;
    URL storeURL_;
    std::optional<URL> redemptionURL_;
};

std::ostream& operator<<(std::ostream& out, const SteamInstall& value);

}  // namespace tolvane
