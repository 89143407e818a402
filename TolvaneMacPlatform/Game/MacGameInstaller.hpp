#pragma once

// Here: the game store's files through POSIX calls (HostKit/Files) in the XDG data home
// (HostKit/Paths), the archive over libcurl (HostKit/Net, through the game downloader).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "HostKit/Dispatch/Sleeper.hpp"
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"
#include "TolvaneMacPlatform/Game/GameBundle.hpp"
#include "TolvaneMacPlatform/Game/GameLaunching.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/MacGameDownloader.hpp"
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"
#include "TolvaneMacPlatform/Game/PreparedGame.hpp"

namespace tolvane {

// Handed to the caller before each automatic retry.
struct GameRetryNotice {
    int attempt = 0;  // 1 to 3
    int total = 0;    // always 3
    double wait = 0;  // seconds about to be waited
    bool linkExpired = false;
    friend bool operator==(const GameRetryNotice&, const GameRetryNotice&) = default;
};

// Turns a private game package into a verified, unpacked, inspected and fingerprinted copy in the
// game store (a PreparedGame), with automatic retries of transient download failures; launches
// a copy with a full re-verification just before and after, tells whether it runs, and releases
// it. Every failure is a GameError; cancellation is CancellationError.
class MacGameInstaller final {
public:
    using Progress = std::function<void(const GameDownloadProgress&)>;
    using Refresh = std::function<std::optional<MacGamePackage>()>;
    using OnRetry = std::function<void(const GameRetryNotice&)>;
    // Waits the given seconds; throws (CancellationError) when the wait is cut short.
    using Delay = std::function<void(double)>;

    struct Parts {
        std::shared_ptr<GameStore> store;
        DownloadUrlPolicy policy;
        std::shared_ptr<MacGameDownloader> downloader;
        std::shared_ptr<GameLaunching> launcher;
        HostCPU host;
        std::function<std::optional<std::int64_t>()> freeSpace = freeBytes;
        double terminateGraceSeconds = 5;
        std::shared_ptr<Sleeper> sleeper;  // default: real waits
    };

    explicit MacGameInstaller(Parts parts);
    // The production installer for the running bundle identifier: DEV loopback downloads only
    // for the DEV identifier, a 60 s stall limit, x86-64 code without translation.
    MacGameInstaller(std::optional<std::string> bundleId, std::shared_ptr<GameStore> store,
                     std::shared_ptr<GameLaunching> launcher);

    const std::shared_ptr<GameStore> store;
    const DownloadUrlPolicy policy;
    const std::shared_ptr<MacGameDownloader> downloader;
    const std::shared_ptr<GameLaunching> launcher;
    const HostCPU host;
    const std::function<std::optional<std::int64_t>()> freeSpace;
    const double terminateGraceSeconds;
    // Every wait of the installer that is not a retry (polls of a quitting game, of a release).
    const std::shared_ptr<Sleeper> sleeper;

    static constexpr std::int64_t spareBytes = 268'435'456;  // 256 MiB beyond archive + unpacked

    // Available bytes of the volume holding Application Support; none when unreadable.
    static std::optional<std::int64_t> freeBytes();
    static std::int64_t requiredFreeBytes(const MacGamePackage& package);
    // The retry wait through an injected sleeper; a cancelled `stop` ends it with
    // CancellationError. The sleeper must outlive the returned function.
    static Delay delayWith(Sleeper& sleeper, std::stop_token stop);

    GameStore::SweepResult sweepStale();

    // Null when `refresh` found the offer gone.
    std::shared_ptr<PreparedGame> prepareWithRetries(const MacGamePackage& package,
                                                     const Refresh& refresh,
                                                     const Progress& progress,
                                                     const OnRetry& onRetry, const Delay& delay,
                                                     std::stop_token stop = {});
    std::shared_ptr<PreparedGame> prepare(const MacGamePackage& package, const Progress& progress,
                                          std::stop_token stop = {});

    RunningGame launch(PreparedGame& game);
    std::optional<RunningGame> runningInstance(PreparedGame& game);
    void release(PreparedGame& game);
    void releaseAndWait(PreparedGame& game, double timeoutSeconds);

    // The information when it is this very copy (identifier and real bundle and executable paths).
    static std::optional<RunningGameInfo> verifyLaunched(const std::optional<RunningGameInfo>& info,
                                                         const PreparedGame& game,
                                                         const std::string& folder);

private:
    struct LaunchCheck;

    std::string folderRealPath(const PreparedGame& game) const;
    LaunchCheck verifyBeforeLaunch(const PreparedGame& game) const;
    void verifyGuardedFiles(const PreparedGame& game, int gameFD) const;
    void verifyLaunchedFiles(const RunningGameInfo& opened, const PreparedGame& game,
                             const LaunchCheck& check) const;
    void quit(const RunningGame& running, const PreparedGame& game);
    void finishDeferredRelease(PreparedGame& game);
};

}  // namespace tolvane
