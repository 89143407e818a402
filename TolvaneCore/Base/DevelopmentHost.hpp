#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

// The only hosts that development and local-platform configurations may use: IPv4 literals on
// the loopback, private or link-local networks. Never a name, so nothing goes through DNS.
struct DevelopmentHost final {
    DevelopmentHost() = delete;

    // Ports a development or local platform may listen on, both ends included: never a
    // privileged port below 1024.
    struct PortRange {
        std::int64_t lower;
        std::int64_t upper;
        constexpr bool contains(std::int64_t port) const { return port >= lower && port <= upper; }
    };
    static constexpr PortRange portRange{1024, 65535};
    static constexpr bool inPortRange(std::int64_t port) { return portRange.contains(port); }

    // The four octets of a strict dotted-decimal IPv4 literal ("0" allowed, "01" not).
    static std::optional<std::array<std::uint8_t, 4>> ipv4Octets(std::string_view host);
    // 127.0.0.0/8.
    static bool isLoopbackIPv4(std::string_view host);
    // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and link-local 169.254.0.0/16.
    static bool isPrivateIPv4(std::string_view host);
    static bool isAllowed(std::string_view host);
    // "host:port" with a lower-case allowed host and a port in the port range.
    static std::optional<std::pair<std::string, std::int64_t>> parse(std::string_view hostPort);
};

}  // namespace tolvane
