/*
 * Tracks one game copy through launch and release as a small state machine. A launch runs from
 * beginLaunch to endLaunch or failLaunch, a release from beginRelease to finishRelease, and the
 * lock is free between those calls. A release asked for during a launch is only noted, and the
 * launch learns of it from the result of its closing call. Methods that touch the phase take the
 * non-recursive lock themselves, so they must not call one another.
 */
#include "TolvaneMacPlatform/Game/PreparedGame.hpp"

#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

// Members are initialised in the order the class declares them, so bundleId and appName are copied
// before identity is moved from. Declaring identity ahead of them would leave them reading a
// moved-from object.
PreparedGame::PreparedGame(std::string id, std::string packageSha256, BundleIdentity identity,
                           std::vector<GuardedFile> guarded,
                           std::shared_ptr<GameStore::Staging> staging)
    : id(std::move(id)),
      bundleId(identity.bundleId),
      packageSha256(std::move(packageSha256)),
      appName(identity.appName),
      identity(std::move(identity)),
      guarded(std::move(guarded)),
      staging(std::move(staging)) {}

// "Folder/Game.app" gives "Folder" and "Game.app"; an empty name gives one empty piece.
std::vector<std::string> PreparedGame::appSegments() const {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = appName.find('/', start);
        pieces.push_back(
            appName.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

PreparedGame::Phase PreparedGame::phase() const {
    std::lock_guard guard(lock_);
    return phase_;
}

std::optional<RunningGame> PreparedGame::runningGame() const {
    std::lock_guard guard(lock_);
    return phase_ == Phase::running ? running_ : std::nullopt;
}

bool PreparedGame::releaseRequestedWhileLaunching() const {
    std::lock_guard guard(lock_);
    return releaseRequestedWhileLaunching_;
}

bool PreparedGame::deferredReleaseFinished() const {
    std::lock_guard guard(lock_);
    return deferredReleaseFinished_;
}

void PreparedGame::setPhase(Phase phase) {
    std::lock_guard guard(lock_);
    phase_ = phase;
    if (phase != Phase::running) running_.reset();
}

void PreparedGame::markExited() {
    std::lock_guard guard(lock_);
    // An exit noticed in another phase changes nothing, so it cannot turn a copy that is being
    // released back to idle.
    if (phase_ == Phase::running) {
        phase_ = Phase::idle;
        running_.reset();
    }
}

void PreparedGame::beginLaunch() {
    std::lock_guard guard(lock_);
    switch (phase_) {
        case Phase::idle:
            phase_ = Phase::launching;
            return;
        case Phase::running:
        case Phase::launching:
            throw GameError(GameErrorCode::alreadyRunning, "a copy of the game is already running");
        case Phase::releasing:
        case Phase::released:
            throw GameError(GameErrorCode::launchFailed, "the game copy was already released");
    }
}

bool PreparedGame::endLaunch(const RunningGame& game) {
    std::lock_guard guard(lock_);
    // The phase stays launching and the game is not stored, so the caller must deal with the
    // process it just started.
    if (releaseRequestedWhileLaunching_) return false;
    phase_ = Phase::running;
    running_ = game;
    return true;
}

bool PreparedGame::failLaunch() {
    std::lock_guard guard(lock_);
    phase_ = Phase::idle;
    running_.reset();
    // The request stays set, because finishRelease reads it to mark the deferred release as
    // finished.
    return releaseRequestedWhileLaunching_;
}

PreparedGame::ReleaseStep PreparedGame::beginRelease() {
    std::lock_guard guard(lock_);
    switch (phase_) {
        case Phase::running: {
            ReleaseStep step{ReleaseStep::Kind::proceed, running_};
            // Leaving running under the same lock means a second caller gets "nothing", so one
            // release proceeds at a time.
            phase_ = Phase::releasing;
            running_.reset();
            return step;
        }
        case Phase::idle:
            phase_ = Phase::releasing;
            return {ReleaseStep::Kind::proceed, std::nullopt};
        case Phase::launching:
            releaseRequestedWhileLaunching_ = true;
            return {ReleaseStep::Kind::deferredToLaunch, std::nullopt};
        case Phase::releasing:
        case Phase::released:
            return {ReleaseStep::Kind::nothing, std::nullopt};
    }
    return {};
}

void PreparedGame::finishRelease(bool deleted) {
    std::lock_guard guard(lock_);
    // A failed deletion returns to idle, from which beginRelease can proceed again.
    phase_ = deleted ? Phase::released : Phase::idle;
    if (releaseRequestedWhileLaunching_) deferredReleaseFinished_ = true;
}

}  // namespace tolvane
