#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostKit/Dispatch/Sleeper.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// Installs, launches and releases the private game through the flow model's game delivery, and
// confirms a Steam install with the platform. The blocking work runs on the task runner; its
// results come back through the main queue as the flow's events. Game operations keep their
// order by waiting for one another, never by a lock: an install waits for the release pending
// when it started, a release for the install and the release before it, the quit release for
// all of them. Main thread only.
class GameDeliveryEffects final : public UnwiredShellEffects {
public:
    struct Options {
        // The waits before automatic download retries; none: real time.
        std::shared_ptr<Sleeper> retrySleeper;
        // How long one quit waits for the game copy to be removed before it answers.
        std::chrono::milliseconds quitReleaseLimit{20'000};
    };

    // Quit attempts in a row that could not remove the copy after which the quit goes ahead
    // anyway: the copy then stays on disk until the next start's sweep of the copies of
    // processes that no longer run.
    static constexpr int quitAttemptsBeforeGivingUp = 2;

    GameDeliveryEffects();
    explicit GameDeliveryEffects(Options options);
    ~GameDeliveryEffects() override;
    GameDeliveryEffects(const GameDeliveryEffects&) = delete;
    GameDeliveryEffects& operator=(const GameDeliveryEffects&) = delete;

    void installGame(FlowModel& model, const std::optional<GameDeliveryInfo>& expected,
                     const std::optional<GameScope>& scope) override;
    void confirmSteamInstall(FlowModel& model) override;
    // Cancels the running install or Steam confirmation; it still ends with installFailed.
    void cancelInstall(FlowModel& model) override;
    void launchGame(FlowModel& model, const std::string& name,
                    const std::optional<GameScope>& scope) override;
    void releaseGame(FlowModel& model) override;
    void afterRelease(FlowModel& model, std::function<void()> then) override;

    // Before the application quits: cancels a running install, waits for it and for the last
    // release, then removes the game copy. `answer` is called once on the main thread with
    // whether the quit may go ahead: true when no copy is left, false when it could not be
    // removed (gameCleanupFailed is then set) or its removal was still running after
    // `quitReleaseLimit`. After `quitAttemptsBeforeGivingUp` such attempts in a row the answer
    // is true. A call while one runs joins it and starts nothing new.
    void releaseGameForQuit(FlowModel& model, std::function<void(bool mayQuit)> answer);

    // The install screen's writers, for the delivery's download reports; they act only while
    // the flow's install step is `installing`.
    static void applyProgress(FlowModel& model, const GameDownloadProgress& progress);
    static void applyRetry(FlowModel& model, const GameRetryNotice& notice);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolvane
