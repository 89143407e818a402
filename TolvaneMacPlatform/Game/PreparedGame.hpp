#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Game/GameProcessIdentity.hpp"
#include "TolvaneMacPlatform/Game/GameBundle.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"

namespace tolvane {

// What the system is told about a launched copy.
struct RunningGame {
    std::int32_t pid = 0;
    std::string bundleId;
    std::optional<GameProcessIdentity> identity;
    friend bool operator==(const RunningGame&, const RunningGame&) = default;
};

// One published, fingerprinted copy of the game in the store. It holds the staging object, and
// with it the copy's lease, for as long as it lives. The launch and release phase is guarded by
// `lock`, which is never held across a launch, a quit or a removal.
class PreparedGame final {
public:
    enum class Phase { running, idle, launching, releasing, released };

    struct ReleaseStep {
        enum class Kind { proceed, nothing, deferredToLaunch } kind = Kind::nothing;
        std::optional<RunningGame> game;  // for proceed: the game to quit first
    };

    PreparedGame(std::string id, std::string packageSha256, BundleIdentity identity,
                 std::vector<GuardedFile> guarded, std::shared_ptr<GameStore::Staging> staging);
    PreparedGame(const PreparedGame&) = delete;
    PreparedGame& operator=(const PreparedGame&) = delete;

    const std::string id;
    const std::string bundleId;
    const std::string packageSha256;
    const std::string appName;
    const BundleIdentity identity;
    const std::vector<GuardedFile> guarded;
    const std::shared_ptr<GameStore::Staging> staging;

    // `appName` split at every "/", empty pieces kept.
    std::vector<std::string> appSegments() const;

    // Reads under the lock.
    Phase phase() const;
    std::optional<RunningGame> runningGame() const;
    bool releaseRequestedWhileLaunching() const;
    bool deferredReleaseFinished() const;
    void setPhase(Phase phase);

    void markExited();
    // idle -> launching; throws alreadyRunning (running, launching) or launchFailed (released).
    void beginLaunch();
    // launching -> running unless a release was asked for meanwhile (then false, phase kept).
    bool endLaunch(const RunningGame& game);
    // Ends a failed launch: back to idle; true when a release was asked for meanwhile.
    bool failLaunch();
    ReleaseStep beginRelease();
    void finishRelease(bool deleted);

private:
    mutable std::mutex lock_;
    Phase phase_ = Phase::idle;
    std::optional<RunningGame> running_;
    bool releaseRequestedWhileLaunching_ = false;
    bool deferredReleaseFinished_ = false;
};

}  // namespace tolvane
