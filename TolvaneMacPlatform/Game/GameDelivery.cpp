/*
 * Takes a game from grant to removal: install checks the source's grant, has the installer prepare
 * a copy and reports it, launch opens that copy, and release deletes it on a background thread.
 * The copy, what it was made for, the pending report and the shared removal future sit behind one
 * lock, which is dropped before calls into the installer or source. Install and a second release
 * both wait on a removal already running. Errors caught in install and launch are folded into one
 * failure type, with the phase deciding how an unsafe path reads.
 */
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

namespace {

using Kind = GameFailure::Kind;

Kind kindFor(GameErrorCode code, GameFailurePhase during) {
    switch (code) {
        case GameErrorCode::invalidPackage:
        case GameErrorCode::archiveInvalid:
            return Kind::archiveInvalid;
        case GameErrorCode::downloadFailed:
            return Kind::downloadFailed;
        case GameErrorCode::checksumFailed:
            return Kind::checksumFailed;
        case GameErrorCode::diskSpace:
            return Kind::diskSpace;
        // The same code has two meanings: while installing, the path came from the archive; in a
        // later phase the copy had already been verified, so something changed since.
        case GameErrorCode::unsafePath:
            return during == GameFailurePhase::install ? Kind::archiveInvalid
                                                       : Kind::changedAfterVerification;
        case GameErrorCode::cleanupFailed:
            return Kind::cleanupFailed;
        case GameErrorCode::launchFailed:
            return Kind::launchFailed;
        case GameErrorCode::linkExpired:
            return Kind::linkExpired;
        case GameErrorCode::launchBlocked:
            return Kind::launchBlocked;
        case GameErrorCode::archUnsupported:
            return Kind::archUnsupported;
        case GameErrorCode::alreadyRunning:
            return Kind::alreadyRunning;
    }
    // Reached only by a value outside the enumerators, since the switch handles each one and has
    // no default.
    return Kind::downloadFailed;
}

GameFailureError failureOf(Kind kind) { return GameFailureError(GameFailure::of(kind)); }

bool sameScope(const GameScope& a, const GameScope& b) {
    return a.participationId == b.participationId && a.recordingContextId == b.recordingContextId;
}

}  // namespace

// Rethrows the error to sort it by type, so `error` must not be null. A GameFailureError passes
// through unchanged, which makes a second folding harmless.
GameFailure gameFailure(const std::exception_ptr& error, GameFailurePhase during) {
    try {
        std::rethrow_exception(error);
    } catch (const GameFailureError& failure) {
        return failure.failure;
    } catch (const CancellationError&) {
        return GameFailure::of(Kind::cancelled);
    } catch (const GameError& gameError) {
        return GameFailure::of(kindFor(gameError.code, during));
    } catch (const PlatformError& platformError) {
        return GameFailure::platform(platformError);
    } catch (const URLError&) {
        return GameFailure::platform(PlatformError::from(error));
    } catch (...) {
        const PlatformError folded = PlatformError::from(error);
        // The generic platform failure carries no detail worth passing on, so it becomes
        // downloadFailed whatever the phase; a more specific one is kept.
        if (folded == PlatformError::failed()) return GameFailure::of(Kind::downloadFailed);
        return GameFailure::platform(folded);
    }
}

// Only the checksum of the package is compared, so a renewed grant whose other package fields
// differ still counts as the same.
bool GameGrant::sameScope(const GameGrant& other) const {
    return participationId == other.participationId &&
           recordingContextId == other.recordingContextId && package.sha256 == other.package.sha256;
}

bool GameGrant::matches(const GameScope& scope, std::string_view sha256) const {
    return participationId == scope.participationId &&
           recordingContextId == scope.recordingContextId && package.sha256 == sha256;
}

GameDelivery::GameDelivery(std::shared_ptr<MacGameInstaller> installer,
                           std::shared_ptr<GamePackageSource> source)
    : installer(std::move(installer)), source(std::move(source)) {}

// The thread is moved to a local declared outside the locked block, so its joining destructor runs
// after the lock is released. Joining under the lock would deadlock, because the removal takes it
// in finishCleanup.
GameDelivery::~GameDelivery() {
    // The removal thread touches this object; it must end first.
    std::jthread thread;
    {
        std::lock_guard guard(lock_);
        thread = std::move(cleanupThread_);
    }
}

bool GameDelivery::isActive() const {
    std::lock_guard guard(lock_);
    return prepared_ != nullptr || installing_;
}

bool GameDelivery::hasCopy() const {
    std::lock_guard guard(lock_);
    return prepared_ != nullptr;
}

std::optional<GameStore::SweepResult> GameDelivery::sweepStale() {
    try {
        return installer->sweepStale();
    } catch (...) {
        return std::nullopt;
    }
}

// The flag is cleared only after the source accepts the report. A failure leaves it set, so the
// next install of the same copy, or the next launch, tries again.
std::optional<PlatformError> GameDelivery::report() {
    {
        std::lock_guard guard(lock_);
        if (!reportPending_) return std::nullopt;
    }
    try {
        source->reportInstalled();
    } catch (...) {
        return PlatformError::from(std::current_exception());
    }
    std::lock_guard guard(lock_);
    reportPending_ = false;
    return std::nullopt;
}

GameDelivery::Outcome GameDelivery::install(const GameDeliveryInfo& expected,
                                            const GameScope& scope,
                                            const MacGameInstaller::Progress& progress,
                                            const MacGameInstaller::OnRetry& onRetry,
                                            const MacGameInstaller::Delay& delay,
                                            std::stop_token stop) {
    // The future is copied under the lock but awaited outside it, since the removal needs the lock
    // to finish.
    std::optional<std::shared_future<void>> running;
    {
        std::lock_guard guard(lock_);
        running = cleanup_;
    }
    if (running) {
        try {
            running->get();
        } catch (...) {
            // A failed clean-up was already recorded by finishCleanup; here it only had to be over.
        }
    }

    bool hasCopy = false;
    bool sameCopy = false;
    {
        // Read only after the wait above: a successful removal has cleared these fields, while a
        // failed one has left the old copy in place.
        std::lock_guard guard(lock_);
        if (preparedFor_) {
            hasCopy = true;
            sameCopy =
                sameScope(preparedFor_->scope, scope) && preparedFor_->sha256 == expected.sha256;
        }
    }
    if (hasCopy) {
        // A matching copy is kept without a new download, and only a report still owed is sent.
        // Any other copy must go first; if its removal fails, release throws and nothing is
        // installed.
        if (sameCopy) return Outcome{report()};
        release();
    }

    {
        std::lock_guard guard(lock_);
        installing_ = true;
    }
    // Clears the flag on every exit, including the throws below. Its destructor takes the lock, so
    // no guard may still be held when this function returns.
    struct EndInstalling {
        GameDelivery& delivery;
        ~EndInstalling() {
            std::lock_guard guard(delivery.lock_);
            delivery.installing_ = false;
        }
    } endInstalling{*this};

    std::optional<GameGrant> grant;
    try {
        grant = source->currentGrant();
    } catch (...) {
        throw GameFailureError(gameFailure(std::current_exception(), GameFailurePhase::install));
    }
    if (!grant || !grant->matches(scope, expected.sha256)) throw failureOf(Kind::scopeChanged);

    const GameGrant first = *grant;
    // Supplies a package for a later attempt, but only if the new grant still matches both the
    // first one and the requested scope and checksum. Otherwise it returns none, so a retry cannot
    // switch to another participation's game.
    const MacGameInstaller::Refresh refresh = [this, first, scope,
                                               expected]() -> std::optional<MacGamePackage> {
        const std::optional<GameGrant> fresh = source->currentGrant();
        if (fresh && fresh->sameScope(first) && fresh->matches(scope, expected.sha256))
            return fresh->package;
        return std::nullopt;
    };
    std::shared_ptr<PreparedGame> copy;
    try {
        copy =
            installer->prepareWithRetries(first.package, refresh, progress, onRetry, delay, stop);
    } catch (...) {
        throw GameFailureError(gameFailure(std::current_exception(), GameFailurePhase::install));
    }
    if (!copy) throw failureOf(Kind::scopeChanged);
    {
        // The copy and what it was made for are stored under one lock, so no reader sees one
        // without the other. A failed report below does not undo this: it is returned in the
        // Outcome.
        std::lock_guard guard(lock_);
        prepared_ = copy;
        preparedFor_ = PreparedFor{scope, expected.sha256};
        reportPending_ = true;
    }
    return Outcome{report()};
}

RunningGame GameDelivery::launch(const GameScope& scope) {
    std::shared_ptr<PreparedGame> copy;
    bool pending = false;
    {
        std::lock_guard guard(lock_);
        if (!prepared_) throw failureOf(Kind::launchFailed);
        // A copy being removed is still in prepared_, so this check is what keeps it from being
        // launched. After a failed removal cleanup_ is clear and the copy can be launched again.
        if (cleanup_) throw failureOf(Kind::launchFailed);
        if (!preparedFor_ || !sameScope(preparedFor_->scope, scope))
            throw failureOf(Kind::scopeChanged);
        copy = prepared_;
        pending = reportPending_;
    }
    // Unlike install, launch treats a failed report as fatal: the game does not start until the
    // source has accepted the installation.
    if (pending) {
        if (const auto error = report()) throw GameFailureError(GameFailure::platform(*error));
    }
    try {
        return installer->launch(*copy);
    } catch (...) {
        throw GameFailureError(gameFailure(std::current_exception(), GameFailurePhase::launch));
    }
}

void GameDelivery::removeCopy(const std::shared_ptr<PreparedGame>& copy) {
    installer->release(*copy);
    if (!copy->releaseRequestedWhileLaunching()) return;
    const double poll = 0.02;
    const int polls = static_cast<int>(deferredReleaseLimitSeconds / poll);  // 3,000
    // With a 60 s limit and 20 ms sleeps, the loop gives up once 3,000 sleeps are done and the
    // release is still unfinished.
    int done = 0;
    while (!copy->deferredReleaseFinished()) {
        if (done == polls)
            throw GameError(GameErrorCode::cleanupFailed, "the game copy is still being opened");
        installer->sleeper->sleep(std::chrono::milliseconds(20), {});
        ++done;
    }
    // A finished deferred release may still have failed, so the phase decides.
    if (copy->phase() != PreparedGame::Phase::released) {
        throw GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed");
    }
}

void GameDelivery::finishCleanup(const std::shared_ptr<PreparedGame>& copy, bool deleted) {
    // After a failed removal the copy stays recorded, so a later release can try again; cleanup_
    // is cleared either way to allow that.
    if (deleted && prepared_ == copy) {
        prepared_.reset();
        preparedFor_.reset();
        reportPending_ = false;
    }
    cleanup_.reset();
}

void GameDelivery::release() {
    std::optional<std::shared_future<void>> task;
    std::jthread finished;
    {
        std::lock_guard guard(lock_);
        // Joins a removal in progress, or starts one if there is a copy; with neither, the call
        // returns without effect.
        if (cleanup_) {
            task = cleanup_;
        } else if (prepared_) {
            // The previous removal has already ended (cleanup_ is clear): join it outside the lock.
            finished = std::move(cleanupThread_);
            auto done = std::make_shared<std::promise<void>>();
            task = done->get_future().share();
            cleanup_ = task;
            std::shared_ptr<PreparedGame> copy = prepared_;
            // Started while the lock is held, so the removal cannot reach finishCleanup before
            // cleanup_ and cleanupThread_ are both set.
            cleanupThread_ = std::jthread([this, copy, done] {
                bool ok = true;
                try {
                    removeCopy(copy);
                } catch (...) {
                    ok = false;
                }
                {
                    std::lock_guard inner(lock_);
                    finishCleanup(copy, ok);
                }
                // The promise is settled only after the state is updated and the lock released, so
                // a woken waiter already sees the result of the removal.
                if (ok) {
                    done->set_value();
                } else {
                    done->set_exception(std::make_exception_ptr(failureOf(Kind::cleanupFailed)));
                }
            });
        }
    }
    if (finished.joinable()) finished.join();
    // Rethrows cleanupFailed to each caller sharing this removal.
    if (task) task->get();
}

std::optional<RunningGame> GameDelivery::runningGame() {
    std::shared_ptr<PreparedGame> copy;
    {
        std::lock_guard guard(lock_);
        copy = prepared_;
    }
    // The local shared pointer keeps the copy alive during the call, even if a removal clears
    // prepared_ meanwhile.
    if (!copy) return std::nullopt;
    return installer->runningInstance(*copy);
}

}  // namespace tolvane
