#pragma once

// Here: no OS call of its own; the Qt application (App/QtApplication) brings it the window's close
// and SIGTERM and SIGINT read from a signalfd (HostKit/Signals).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "TolvaneMacCore/Recording/QuitFinalization.hpp"

namespace tolvane {

class FlowModel;

// Decides every quit of the application: the window's close button, SIGTERM and SIGINT, the
// DEV runners and the self-update's hand-off all ask here. It refuses to quit while the
// self-update swaps the bundle, releases a held game copy before quitting, and gives a running
// recording up to 20 s to finalise (polling every 100 ms) before the process ends. Main thread
// only; time comes from the flow model's clock and every wait is a delayed post on its main
// queue, so tests drive it with a manual queue.
class AppDelegate final {
public:
    // The answer to one quit request: quit now, keep running, or answer later (a game copy is
    // being released; a successful release quits).
    enum class Reply { terminateNow, terminateCancel, terminateLater };

    static constexpr std::int64_t finalizeTimeoutMs = 20'000;
    static constexpr std::chrono::milliseconds finalizePoll{100};

    using ReleaseDone = std::function<void(bool released)>;

    struct Parts {
        // The flow model; a quit once it is gone terminates at once.
        std::weak_ptr<FlowModel*> model;
        // Whether a game copy is held (an install runs or a prepared copy exists). None: the
        // model's game delivery says.
        std::function<bool(FlowModel&)> gameCopyActive;
        // Releases the game copy before a quit and calls `done` on the main thread, true when no
        // copy is left. None: `releaseGameCopy`.
        std::function<void(FlowModel&, ReleaseDone done)> releaseForQuit;
        // Ends the event loop; called at most once.
        std::function<void()> terminate;
    };

    explicit AppDelegate(Parts parts);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The decision alone, with what it starts (the release, the finaliser).
    Reply shouldTerminate();
    // A quit request: decides, and ends the loop on `terminateNow`. Returns the reply.
    Reply requestTerminate();

    bool waitingForGameCleanup() const { return waitingForGameCleanup_; }
    const QuitFinalization& quit() const { return quit_; }
    bool terminated() const { return terminated_; }

    // The release without the game effects' ordering: the model's game delivery removes its
    // copy on the task runner (it may wait for the game to close); a failure sets the model's
    // `gameCleanupFailed`.
    static void releaseGameCopy(FlowModel& model, ReleaseDone done);

private:
    FlowModel* model() const;
    void terminate();
    void finalize();
    void waitForRecording(std::int64_t limitMs);
    void pollReady();
    // Runs `step` on the main queue after `delay`, while this delegate and the model exist.
    void later(std::chrono::milliseconds delay, std::function<void(AppDelegate&)> step);

    Parts parts_;
    std::shared_ptr<AppDelegate*> self_;
    bool waitingForGameCleanup_ = false;
    QuitFinalization quit_{finalizeTimeoutMs};
    bool terminated_ = false;
};

}  // namespace tolvane
