/*
 * Decides from the text alone whether a host is on a permitted network. The network checks all go
 * through ipv4Octets, so a host name or an unusual spelling of an address fails them before a
 * range is looked at. parse puts the port rules on top and hands back host and port only when both
 * pass.
 */
#include "TolvaneCore/Base/DevelopmentHost.hpp"

#include "HostKit/Text/ASCII.hpp"

namespace tolvane {

std::optional<std::array<std::uint8_t, 4>> DevelopmentHost::ipv4Octets(std::string_view host) {
    std::array<std::uint8_t, 4> octets{};
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const auto piece =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // Tested before the store below, so a fifth piece, as in "1.2.3.4.5", cannot write past
        // the array.
        if (index == 4) return std::nullopt;
        // Three digits at most keep value within 999, so it cannot overflow. The empty test
        // refuses "" and "10..0.1".
        if (piece.empty() || piece.size() > 3) return std::nullopt;
        // Some address parsers read a leading zero as octal, which would make "010" mean 8 there
        // and 10 here.
        if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
        int value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        octets[index++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (index != 4) return std::nullopt;
    return octets;
}

bool DevelopmentHost::isLoopbackIPv4(std::string_view host) {
    const auto o = ipv4Octets(host);
    return o && (*o)[0] == 127;
}

bool DevelopmentHost::isPrivateIPv4(std::string_view host) {
    const auto o = ipv4Octets(host);
    if (!o) return false;
    const auto a = (*o)[0];
    const auto b = (*o)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
}

bool DevelopmentHost::isAllowed(std::string_view host) {
    return isLoopbackIPv4(host) || isPrivateIPv4(host);
}

std::optional<std::pair<std::string, std::int64_t>> DevelopmentHost::parse(
    std::string_view hostPort) {
    const auto colon = hostPort.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = hostPort.substr(0, colon);
    const auto portText = hostPort.substr(colon + 1);
    if (portText.find(':') != std::string_view::npos) return std::nullopt;
    if (ASCII::lowercased(host) != host || !isAllowed(host)) return std::nullopt;
    // Five digits reach 99999 at most, and the range test below refuses what is too high. Leading
    // zeros pass: "08080" gives 8080.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    std::int64_t port = 0;
    for (const char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (!inPortRange(port)) return std::nullopt;
    return std::pair{std::string(host), port};
}

}  // namespace tolvane
