#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// The private game build the platform offers.
struct GameDeliveryInfo {
    std::string appName;  // the package's "executable"
    std::int64_t bytes = 0;
    std::int64_t unpackedBytes = 0;
    std::string sha256;  // 64 lower-case hex characters

    friend bool operator==(const GameDeliveryInfo&, const GameDeliveryInfo&) = default;
};

// The participation and recording context that an install belongs to.
struct GameScope {
    std::string participationId;
    std::optional<std::string> recordingContextId;

    friend bool operator==(const GameScope&, const GameScope&) = default;
};

}  // namespace tolvane
