#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "HostKit/Dispatch/MonotonicNow.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"

namespace tolvane {

// The application's way of getting the orientation video onto disk: a verified download into a
// folder of this process alone, "tolvane-guide-<pid>" in the private per-user temporary root
// (mode 0700), asking the caller once for a fresh descriptor when the address has expired or
// the storage refuses it. The caller promotes the verified staging file or discards it.
struct GuideFetcher {
    using UnixMsClock = UnixMsNow;
    using Progress = std::function<void(std::int64_t received, std::int64_t total)>;
    // Asks the platform for a fresh descriptor; none when the refresh produced none.
    using Refresh = std::function<std::optional<OnboardingGuide>()>;

    struct Fetched {
        OnboardingGuide guide;  // what was downloaded: after a refresh, the fresh descriptor
        std::string staging;    // the staging file's name inside `directory`
        friend bool operator==(const Fetched&, const Fetched&) = default;
    };

    static constexpr std::string_view folderPrefix = "tolvane-guide-";
    static constexpr double stallTimeoutSeconds = 60;

    GuideFetcher(DownloadUrlPolicy policy, std::filesystem::path directory,
                 UnixMsClock now = wallClockMs, std::shared_ptr<HttpSession> session = nullptr)
        : policy(policy),
          directory(std::move(directory)),
          now(std::move(now)),
          session(std::move(session)) {}

    DownloadUrlPolicy policy;
    std::filesystem::path directory;
    UnixMsClock now;
    // The transfer's session; none: the verified download's own anonymous session.
    std::shared_ptr<HttpSession> session;
    // Seconds without a received byte after which a transfer counts as stalled.
    double stallTimeout = stallTimeoutSeconds;

    // <root>/tolvane-guide-<pid>. Touches no disk.
    static std::filesystem::path instanceDirectory(std::int32_t pid,
                                                   const std::filesystem::path& root);
    // The same in the private per-user temporary root (created 0700 when it is the fallback
    // under /tmp). Throws std::system_error when that root cannot be made safe.
    static std::filesystem::path instanceDirectory(std::int32_t pid);
    // Removes the guide folders of processes that no longer run; never throws. A process that
    // exists but may not be signalled (another user's) counts as running.
    static void sweepDeadInstances(const std::filesystem::path& root, std::int32_t ownPid) noexcept;

    std::optional<std::filesystem::path> fileURL(const OnboardingGuide& guide) const;
    // Deletes the owned guide files, then the folder itself when nothing else is left in it.
    void removeAll() const noexcept;

    // The staging name of a complete, verified download. Throws GameError or CancellationError;
    // after a failure no staging file of this attempt is left.
    std::string download(const OnboardingGuide& guide, std::int64_t attempt,
                         const Progress& progress = {}, std::stop_token stop = {}) const;
    // download, with one refresh when the address needs a fresh one. None: the refresh gave none.
    std::optional<Fetched> fetch(const OnboardingGuide& guide, std::int64_t attempt,
                                 const Refresh& refresh, const Progress& progress = {},
                                 std::stop_token stop = {}) const;

    // A GameError whose code is linkExpired or whose HTTP status is 403, 404 or 410.
    static bool needsFreshAddress(const std::exception_ptr& error);

    // GuideDownloader::promote / discard in `directory`.
    std::filesystem::path promote(const OnboardingGuide& guide, const std::string& staging) const;
    void discard(const std::string& staging) const noexcept;

    static std::int64_t wallClockMs();
};

}  // namespace tolvane
