#pragma once

#include <cstdint>
#include <optional>

namespace tolvane {

// Download and verification progress of the private game install.
struct GameInstallStatus {
    struct Retry {
        std::int64_t attempt = 0;
        std::int64_t total = 0;
        std::int64_t waitSeconds = 0;
        bool linkExpired = false;  // the retry follows an expired download link
        friend bool operator==(const Retry&, const Retry&) = default;
    };

    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;  // 0 until known
    double bytesPerSecond = 0;
    bool verifying = false;
    std::optional<Retry> retry;

    // 0 to 100, truncated.
    std::int64_t percent() const;
    // Whole seconds left at the current rate, rounded up; absent below
    // 1 byte/s or once everything is received.
    std::optional<std::int64_t> remainingSeconds() const;

    static double mebibytes(std::int64_t bytes) { return static_cast<double>(bytes) / 1'048'576.0; }

    friend bool operator==(const GameInstallStatus&, const GameInstallStatus&) = default;
};

}  // namespace tolvane
