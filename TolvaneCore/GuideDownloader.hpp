#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/GuideDownloadError.hpp"
#include "TolvaneCore/OnboardingGuide.hpp"
#include "TolvaneCore/UrlPolicy.hpp"

namespace tolvane {

// The core's own download of the orientation video: one GET into a new staging file of the guide
// folder, no redirects, the declared size enforced from the first header on, the bytes hashed as
// they are written, a watchdog that ends a transfer silent for the stall limit, and the file kept
// only when its SHA-256 matches. Throws GuideDownloadError or CancellationError.
class GuideDownloader final {
public:
    using UnixMsClock = std::function<std::int64_t()>;
    using SessionFactory = std::function<std::shared_ptr<HttpSession>()>;
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
    // (received, total) bytes; called on the transfer's thread.
    using Progress = std::function<void(std::int64_t, std::int64_t)>;

    GuideDownloader(
        UrlPolicy policy, double stallTimeoutSeconds, UnixMsClock now,
        SessionFactory sessionConfiguration = defaultConfiguration,
        MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); });

    // A session that keeps no cookies, cache or credentials (HostKit's keeps none of them).
    static std::shared_ptr<HttpSession> defaultConfiguration();

    static std::optional<std::string> fileName(const OnboardingGuide& guide);
    static void removeAll(const std::filesystem::path& directory) noexcept;

    // Returns the name of the complete, verified staging file in `directory`; on any failure the
    // staging file is gone.
    std::string download(const OnboardingGuide& guide, const std::filesystem::path& directory,
                         std::int64_t attempt, const Progress& progress = {},
                         std::stop_token stop = {}) const;

    // Renames the staging file to the video's final name (replacing an earlier copy) and returns
    // the final file's path. Throws GuideDownloadError(disk).
    static std::filesystem::path promote(const OnboardingGuide& guide,
                                         const std::string& stagingName,
                                         const std::filesystem::path& directory);
    // Deletes a staging file; never throws.
    static void discard(const std::string& stagingName,
                        const std::filesystem::path& directory) noexcept;

    // The watchdog's tick: a quarter of the stall limit within 0.05...1 s.
    static std::chrono::milliseconds watchdogPeriod(double stallTimeoutSeconds);

private:
    UrlPolicy policy_;
    double stallTimeout_;
    UnixMsClock now_;
    SessionFactory sessionConfiguration_;
    MonotonicClock monotonic_;
};

struct GuideChecks final {
    GuideChecks() = delete;
    // Each pair of characters from the start as one byte (either letter case), 0 for a pair that
    // is not hexadecimal; a trailing odd character is ignored.
    static std::vector<std::uint8_t> bytes(std::string_view hex);
};

}  // namespace tolvane
