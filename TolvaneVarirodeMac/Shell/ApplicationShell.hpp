#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Shell/AppDelegate.hpp"

namespace tolvane {

// What the running application keeps around the flow model: its quit decision (the delegate)
// and, unless a window does it, the permission refreshes at start (forced) and once a second.
// Every quit request (the window, SIGTERM, SIGINT, a DEV runner) goes to `requestQuit`.
class ApplicationShell final {
public:
    static constexpr std::chrono::milliseconds refreshInterval{1'000};
    static constexpr std::chrono::milliseconds finalizePoll = AppDelegate::finalizePoll;
    static constexpr std::int64_t finalizeTimeoutMs = AppDelegate::finalizeTimeoutMs;

    struct Options {
        // False when the window's root view refreshes (when shown, on activation, every second).
        bool refreshes = true;
        // The delegate's game seams; none: the model's own delivery (see AppDelegate::Parts).
        std::function<bool(FlowModel&)> gameCopyActive;
        std::function<void(FlowModel&, AppDelegate::ReleaseDone)> releaseForQuit;
    };

    // `finish` ends the event loop with an exit status; called once, on the main thread.
    ApplicationShell(std::unique_ptr<FlowModel> model, std::function<void(int)> finish);
    ApplicationShell(std::unique_ptr<FlowModel> model, std::function<void(int)> finish,
                     Options options);
    ~ApplicationShell();
    ApplicationShell(const ApplicationShell&) = delete;
    ApplicationShell& operator=(const ApplicationShell&) = delete;

    // Starts the refreshes; call once the event loop is about to run.
    void start();
    // A quit request from a signal or the window. False when it is refused: the self-update
    // swaps the bundle, a quit already waits for the recording or for the game's release.
    bool requestQuit();
    // The same request with the delegate's whole answer.
    AppDelegate::Reply requestTerminate();

    // The status the loop ends with on a quit; a DEV runner sets its verdict here before it
    // asks to quit.
    void setExitStatus(int status) { exitStatus_ = status; }
    // Ends the loop at once with `status`, past the quit decision (a DEV runner's end).
    void exit(int status);

    FlowModel& model() { return *model_; }
    AppDelegate& delegate() { return *delegate_; }
    bool isFinalizing() const { return delegate_->quit().isFinalizing(); }
    bool finished() const { return finished_; }

private:
    void scheduleRefresh();
    void finish(int status);

    std::unique_ptr<FlowModel> model_;
    std::function<void(int)> finish_;
    Options options_;
    std::unique_ptr<AppDelegate> delegate_;
    std::shared_ptr<ApplicationShell*> self_;
    int exitStatus_ = 0;
    bool finished_ = false;
};

}  // namespace tolvane
