/*
 * Reads the test-mode flag and the storage port from the command line and turns them back into
 * arguments for a relaunch. parse checks the bundle identifier and the endpoint before it looks at
 * any argument, then has storagePortValue judge each port text it meets. relaunchArguments writes
 * the joined form that parse also accepts, so the two have to change together.
 */
#include "TolvaneMacCore/SelfTest/DevDeliveryOptions.hpp"

#include <variant>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// One to five ASCII digits read as 1024...65535; anything else is no port.
std::optional<std::int64_t> storagePortValue(std::string_view value) {
    // Five digits keep the sum at 99999 or less, so it cannot overflow before the range test.
    // Leading zeros count as digits: "09000" reads as 9000, while "009000" is refused for its
    // length.
    if (value.empty() || value.size() > 5) return std::nullopt;
    std::int64_t port = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1024 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

DevDeliveryOptions DevDeliveryOptions::parse(const std::vector<std::string>& arguments,
                                             const MacEndpoint& endpoint,
                                             const std::optional<std::string>& bundleId) {
    if (!BuildMetadata::isDev(bundleId)) return off();
    if (!std::holds_alternative<MacEndpoint::Local>(endpoint.kind)) return off();

    const std::string prefix = std::string(storagePortOption) + "=";
    std::int64_t port = defaultStoragePort;
    bool testMode = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == testModeFlag) testMode = true;
        std::optional<std::string_view> value;
        if (argument == storagePortOption) {
            // As the last argument the option has no value and is skipped, which leaves the port
            // as it was. "--storage-port=" differs: its value is present but empty, so it fails
            // and switches everything off.
            if (i + 1 < arguments.size()) value = arguments[i + 1];
        } else if (argument.rfind(prefix, 0) == 0) {
            value = std::string_view(argument).substr(prefix.size());
        }
        if (!value) continue;
        const auto parsed = storagePortValue(*value);
        if (!parsed) return off();
        port = *parsed;
    }
    return DevDeliveryOptions{testMode, port};
}

std::vector<std::string> DevDeliveryOptions::relaunchArguments() const {
    if (!storagePort) return {};
    std::vector<std::string> out;
    if (testMode) out.emplace_back(testModeFlag);
    out.push_back(std::string(storagePortOption) + "=" + std::to_string(*storagePort));
    return out;
}

}  // namespace tolvane
