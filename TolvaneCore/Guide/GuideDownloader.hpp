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

#include "HostKit/Dispatch/MonotonicNow.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"
#include "TolvaneCore/Guide/GuideDownloadError.hpp"

namespace tolvane {

// The core's own download of the orientation video: VerifiedTransfer (no redirects, the declared
// size, SHA-256, one stall watchdog) into a new staging file of the guide folder, kept only when
// verified. Throws GuideDownloadError or CancellationError.
class GuideDownloader final {
public:
    using UnixMsClock = UnixMsNow;
    using SessionFactory = std::function<std::shared_ptr<HttpSession>()>;
    using MonotonicClock = MonotonicNow;
    // (received, total) bytes; called on the transfer's thread.
    using Progress = std::function<void(std::int64_t, std::int64_t)>;

    GuideDownloader(UrlPolicy policy, double stallTimeoutSeconds, UnixMsClock now,
                    SessionFactory sessionConfiguration = defaultConfiguration,
                    MonotonicClock monotonic = steadyNow);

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

}  // namespace tolvane
