#pragma once

// Here: no OS call; a decision over the bundle identifier and the launch arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneCore/Base/UrlPolicy.hpp"

namespace tolvane {

// Which platform the application talks to, decided once at start from the
// bundle identifier and the launch arguments.
struct MacEndpoint {
    struct Local {
        std::int64_t port = 0;  // plain HTTP on 127.0.0.1
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Production {
        friend bool operator==(const Production&, const Production&) = default;
    };
    struct StandIn {  // the built-in development platform
        friend bool operator==(const StandIn&, const StandIn&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    using Kind = std::variant<Local, Production, StandIn, None>;

    Kind kind;

    static constexpr std::string_view productionHost = ServerConfig::productionHost;
    static constexpr std::int64_t defaultLocalPort = 8090;
    static constexpr std::int64_t localPortMin = 1024;
    static constexpr std::int64_t localPortMax = 65535;
    static constexpr std::string_view localOption = "--local-platform";

    // Release: production whatever the arguments. DEV: the first
    // "--local-platform[=PORT]" decides; a malformed or out-of-range port
    // gives none, never the default port. Any other identifier: none.
    static MacEndpoint resolve(const std::vector<std::string>& arguments,
                               const std::optional<std::string>& bundleId);

    // "--local-platform=<port>" for a local endpoint, so a relaunched DEV
    // build keeps it; empty otherwise.
    std::vector<std::string> relaunchArguments() const;
    bool talksToPlatform() const {
        return std::holds_alternative<Local>(kind) || std::holds_alternative<Production>(kind);
    }
    bool runsWholePath() const { return std::holds_alternative<Local>(kind); }

    // Throws APIError "invalid_config" for the built-in platform and none.
    ServerConfig serverConfig() const;
    UrlPolicy urlPolicy() const;
    bool allowsPageLink(std::string_view link) const;

    friend bool operator==(const MacEndpoint&, const MacEndpoint&) = default;
};

}  // namespace tolvane
