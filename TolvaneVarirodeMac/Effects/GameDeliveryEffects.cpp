/*
 * Runs the blocking part of game installs, launches and removals on background tasks and posts
 * each outcome back to the main thread, where the flow is updated. Installs, Steam confirmations
 * and releases are tracked as Jobs; State keeps the latest install and release, and an operation
 * that must come later queues a step on them, so no thread blocks for its turn. Waits point from a
 * newer Job to older ones, which rules out a cycle. A Job has to reach finish(), or the steps
 * queued on it would never run. A quit is answered once, by the removal's result or by its time
 * limit.
 */
#include "TolvaneVarirodeMac/Effects/GameDeliveryEffects.hpp"

#include <cmath>
#include <exception>
#include <stop_token>
#include <utility>
#include <vector>

#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace ev = flow_event;

namespace {

using Weak = std::weak_ptr<FlowModel*>;

// One game operation as the main thread sees it. It is done once its result has been applied;
// what waits for it runs then, in the order it was queued. Only the stop is touched elsewhere.
struct Job {
    std::stop_source stop;
    bool done = false;
    bool forQuit = false;  // the removal of a quit
    bool removed = false;  // read once done, for a removal
    std::vector<std::function<void()>> then;

    // Sets done before running the queued steps, so a step that calls whenDone on this same Job
    // goes straight through instead of joining a list already taken. Moving the list out also
    // frees what the steps captured once they have run.
    void finish() {
        done = true;
        auto waiting = std::move(then);
        then.clear();
        for (auto& next : waiting) next();
    }
};

// With nothing to wait for, next runs inside this call, so a caller must have stored its own state
// beforehand.
void whenDone(const std::shared_ptr<Job>& job, std::function<void()> next) {
    if (!job || job->done) {
        next();
    } else {
        job->then.push_back(std::move(next));
    }
}

// The callers that share one quit. Once answered is set the result is final: a removal that ends
// after the time limit no longer changes it.
struct QuitAttempt {
    std::vector<std::function<void(bool)>> answers;
    bool answered = false;
};

}  // namespace

// Held through a shared pointer because tasks and posted steps use it after the effects object may
// be gone.
struct GameDeliveryEffects::State {
    Options options;
    std::shared_ptr<Sleeper> sleeper;
    std::shared_ptr<Job> install;  // the running install or Steam confirmation
    std::shared_ptr<Job> release;  // the last release started, never cleared
    std::shared_ptr<QuitAttempt> quit;
    int failedQuits = 0;  // quit attempts in a row that left the copy in place

    // A timeout counts as a failure like a removal that threw. With a limit of 2, the first
    // failure makes the count 1 and answers false, the second in a row makes it 2 and answers
    // true; a success sets it back to 0.
    void conclude(const std::shared_ptr<QuitAttempt>& attempt, bool removed) {
        if (attempt->answered) return;
        attempt->answered = true;
        // Cleared before the answers run, so an answer that asks to quit again starts a new
        // attempt instead of joining this finished one.
        if (quit == attempt) quit.reset();
        bool mayQuit = removed;
        if (removed) {
            failedQuits = 0;
        } else if (++failedQuits >= quitAttemptsBeforeGivingUp) {
            mayQuit = true;
        }
        for (const auto& answer : attempt->answers) answer(mayQuit);
    }
};

GameDeliveryEffects::GameDeliveryEffects() : GameDeliveryEffects(Options{}) {}

GameDeliveryEffects::GameDeliveryEffects(Options options) : state_(std::make_shared<State>()) {
    state_->sleeper = options.retrySleeper ? options.retrySleeper : std::make_shared<RealSleeper>();
    state_->options = std::move(options);
}

// Asks only the install to stop; a release that is under way goes on to its end.
GameDeliveryEffects::~GameDeliveryEffects() {
    if (state_->install) state_->install->stop.request_stop();
}

void GameDeliveryEffects::installGame(FlowModel& model,
                                      const std::optional<GameDeliveryInfo>& expected,
                                      const std::optional<GameScope>& scope) {
    const std::shared_ptr<GameDelivery> delivery = model.delivery();
    if (!delivery || !expected || !scope) {
        model.send(ev::InstallFailed{GameFailure::of(GameFailure::Kind::archiveInvalid)});
        return;
    }
    GameInstallStatus status;
    // The expected size gives the screen a total before the first download report arrives.
    status.totalBytes = expected->bytes;
    model.setInstallStatus(status);

    const auto job = std::make_shared<Job>();
    const std::shared_ptr<Job> pendingRelease = state_->release;
    // Stored before any wait, so a cancel or a quit reaches this install even while it is still
    // queued behind a release; it then starts with its stop already requested.
    state_->install = job;
    const auto state = state_;
    // Does not keep the model alive. It is locked on the main thread just before use, and a failed
    // lock means the model is gone.
    const Weak weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    const auto work = [state, job, delivery, info = *expected, where = *scope, weak,
                       queue](std::stop_token runner) {
        // Joins two sources of cancellation: the runner's own stop is passed on to the job's, so
        // the delivery and the retry waits need to watch one token.
        const std::stop_callback linked(runner, [job] { job->stop.request_stop(); });
        const std::stop_token stop = job->stop.get_token();
        // Reports arrive on the delivery's threads; each is applied on the main thread.
        const MacGameInstaller::Progress progress = [weak, queue](const GameDownloadProgress& p) {
            queue->post([weak, p] {
                if (const auto self = weak.lock()) applyProgress(**self, p);
            });
        };
        const MacGameInstaller::OnRetry onRetry = [weak, queue](const GameRetryNotice& notice) {
            queue->post([weak, notice] {
                if (const auto self = weak.lock()) applyRetry(**self, notice);
            });
        };
        std::optional<FlowEvent> event;
        try {
            const GameDelivery::Outcome outcome =
                delivery->install(info, where, progress, onRetry,
                                  MacGameInstaller::delayWith(*state->sleeper, stop), stop);
            // An install that returns counts as succeeded even if it carries a reportError, which
            // travels along with the event.
            event = ev::InstallSucceeded{outcome.reportError};
        } catch (...) {
            event =
                ev::InstallFailed{gameFailure(std::current_exception(), GameFailurePhase::install)};
        }
        // The event goes out while the job is still stored and not done, so a release the flow
        // starts in response waits for this install and runs from finish() below.
        queue->post([state, job, weak, event = std::move(*event)] {
            if (const auto self = weak.lock()) {
                (*self)->send(event);
                // A newer install stored meanwhile stays: it is the one a quit must cancel.
                if (state->install == job) state->install.reset();
            }
            job->finish();
        });
    };
    // An install never overlaps a release started before it.
    whenDone(pendingRelease, [weak, job, work] {
        const auto self = weak.lock();
        // Without a model the work never starts, but the job still finishes so that the steps
        // behind it can go on.
        if (!self) return job->finish();
        (*self)->tasks().start(work);
    });
}

void GameDeliveryEffects::confirmSteamInstall(FlowModel& model) {
    const auto real = model.realPlatform();
    const auto& session = model.flow().session();
    if (!real || !session || !session->steam) {
        model.send(ev::InstallFailed{GameFailure::platform(PlatformError::unavailable())});
        return;
    }
    const auto job = std::make_shared<Job>();
    // Uses the same slot as a download, so cancelInstall, a release and a quit treat both alike.
    state_->install = job;
    const auto state = state_;
    const Weak weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    // The offer and scope are copied because session is a reference into the flow, which the task
    // must not read from its own thread.
    model.tasks().start([state, job, real, offer = *session->steam, scope = session->scope(), weak,
                         queue](std::stop_token runner) {
        const std::stop_callback linked(runner, [job] { job->stop.request_stop(); });
        std::optional<FlowEvent> event;
        try {
            real->confirmSteamInstall(offer, scope, job->stop.get_token());
            event = ev::InstallSucceeded{std::nullopt};
        } catch (...) {
            event =
                ev::InstallFailed{gameFailure(std::current_exception(), GameFailurePhase::install)};
        }
        queue->post([state, job, weak, event = std::move(*event)] {
            if (const auto self = weak.lock()) (*self)->send(event);
            if (state->install == job) state->install.reset();
            job->finish();
        });
    });
}

void GameDeliveryEffects::cancelInstall(FlowModel&) {
    // The handle stays until the install has sent its installFailed.
    if (state_->install) state_->install->stop.request_stop();
}

// A launch has no Job: it starts at once, and neither cancelInstall nor a release waits for it or
// stops it.
void GameDeliveryEffects::launchGame(FlowModel& model, const std::string& name,
                                     const std::optional<GameScope>& scope) {
    const std::shared_ptr<GameDelivery> delivery = model.delivery();
    if (!scope || !delivery) {
        model.send(ev::LaunchFailed{GameFailure::of(GameFailure::Kind::launchFailed)});
        return;
    }
    const Weak weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    model.tasks().start([delivery, where = *scope, name, weak, queue](std::stop_token) {
        std::optional<FlowEvent> event;
        try {
            const RunningGame running = delivery->launch(where);
            event =
                ev::GameLaunched{GameChoice{running.pid, running.bundleId, name, running.identity}};
        } catch (...) {
            event =
                ev::LaunchFailed{gameFailure(std::current_exception(), GameFailurePhase::launch)};
        }
        queue->post([weak, event = std::move(*event)] {
            if (const auto self = weak.lock()) (*self)->send(event);
        });
    });
}

void GameDeliveryEffects::releaseGame(FlowModel& model) {
    const std::shared_ptr<GameDelivery> delivery = model.delivery();
    if (!delivery) return;
    const std::shared_ptr<Job> pendingInstall = state_->install;
    const std::shared_ptr<Job> pendingRelease = state_->release;
    const auto job = std::make_shared<Job>();
    // Becomes the latest release before it has run, so later operations queue behind it. Example:
    // release A, install B, release C gives B waiting for A, and C waiting for B and then A.
    state_->release = job;
    const Weak weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    const auto remove = [job, delivery, weak, queue] {
        const auto self = weak.lock();
        if (!self) return job->finish();
        (*self)->tasks().start([job, delivery, weak, queue](std::stop_token) {
            bool removed = true;
            try {
                delivery->release();
            } catch (...) {
                removed = false;
            }
            queue->post([job, weak, removed] {
                // Set before finish(), because a quit that joined a removal reads it from there.
                job->removed = removed;
                if (const auto self = weak.lock(); self && !removed) {
                    (*self)->setGameCleanupFailed(true);
                    (*self)->send(ev::GameCleanupFailed{});
                }
                job->finish();
            });
        });
    };
    // The install is waited for, not cancelled; then the release before this one.
    whenDone(pendingInstall,
             [pendingRelease, remove] { whenDone(pendingRelease, std::move(remove)); });
}

// Runs then whether the removal worked or failed, and immediately if no release was ever started
// or the last one is done.
void GameDeliveryEffects::afterRelease(FlowModel&, std::function<void()> then) {
    whenDone(state_->release, std::move(then));
}

void GameDeliveryEffects::releaseGameForQuit(FlowModel& model,
                                             std::function<void(bool mayQuit)> answer) {
    // A joining caller shares the first call's time limit; the clock does not start again.
    if (state_->quit) {
        state_->quit->answers.push_back(std::move(answer));
        return;
    }
    const auto attempt = std::make_shared<QuitAttempt>();
    attempt->answers.push_back(std::move(answer));
    state_->quit = attempt;
    const auto state = state_;
    const Weak weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    // The quit is answered by then at the latest; a removal still running goes on.
    queue->postAfter(state->options.quitReleaseLimit,
                     [state, attempt] { state->conclude(attempt, false); });

    if (state->install) state->install->stop.request_stop();
    // The latest release is read only once the install has ended, so one started during that wait
    // is included.
    whenDone(state->install, [state, attempt, weak, queue] {
        const std::shared_ptr<Job> pending = state->release;
        // The removal of an earlier quit that is still running is joined, not repeated.
        const bool joins = pending && !pending->done && pending->forQuit;
        // joins is worked out before the wait, since afterwards pending is done and would look
        // like any finished release.
        whenDone(pending, [state, attempt, weak, queue, pending, joins] {
            // If the time limit passed during the waits, no removal is started for this attempt.
            if (attempt->answered) return;
            if (joins) return state->conclude(attempt, pending->removed);
            const auto self = weak.lock();
            const std::shared_ptr<GameDelivery> delivery = self ? (*self)->delivery() : nullptr;
            // With no model or no delivery there is nothing to remove, so this counts as a
            // success.
            if (!delivery) return state->conclude(attempt, true);
            const auto job = std::make_shared<Job>();
            job->forQuit = true;
            state->release = job;
            (*self)->tasks().start([state, attempt, job, delivery, weak, queue](std::stop_token) {
                bool removed = true;
                try {
                    delivery->release();
                } catch (...) {
                    removed = false;
                }
                queue->post([state, attempt, job, weak, removed] {
                    job->removed = removed;
                    if (const auto self = weak.lock(); self && !removed)
                        (*self)->setGameCleanupFailed(true);
                    // Concludes this attempt first, then finish() serves a later quit that joined.
                    // If this one had timed out as failure 1 and the removal then fails, the
                    // joined quit becomes failure 2 and may go ahead.
                    state->conclude(attempt, removed);
                    job->finish();
                });
            });
        });
    });
}

// Late reports of a broken-off attempt are dropped: after a retry notice, 5000 received bytes are
// ignored, while 0 clears the notice and progress resumes. Verifying begins when the received
// bytes reach the total, as with 1000 of 1000.
void GameDeliveryEffects::applyProgress(FlowModel& model, const GameDownloadProgress& progress) {
    if (model.flow().installStep() != InstallStep::installing) return;
    GameInstallStatus status = model.installStatus();
    // While a retry is announced, only the new attempt's first report (0 bytes) counts.
    if (status.retry && progress.receivedBytes > 0) return;
    status.retry.reset();
    status.receivedBytes = progress.receivedBytes;
    status.totalBytes = progress.totalBytes;
    status.bytesPerSecond = progress.bytesPerSecond;
    status.verifying = progress.receivedBytes >= progress.totalBytes;
    model.setInstallStatus(status);
}

// Starts the count again at 0 but keeps the known total. The wait is rounded up, so 1.2 becomes 2
// and a short wait of 0.3 is given as 1 rather than 0.
void GameDeliveryEffects::applyRetry(FlowModel& model, const GameRetryNotice& notice) {
    if (model.flow().installStep() != InstallStep::installing) return;
    GameInstallStatus status = model.installStatus();
    status.receivedBytes = 0;
    status.bytesPerSecond = 0;
    status.verifying = false;
    status.retry = GameInstallStatus::Retry{notice.attempt, notice.total,
                                            static_cast<std::int64_t>(std::ceil(notice.wait)),
                                            notice.linkExpired};
    model.setInstallStatus(status);
}

}  // namespace tolvane
