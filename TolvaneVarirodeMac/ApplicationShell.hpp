#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "TolvaneMacCore/QuitFinalization.hpp"
#include "TolvaneVarirodeMac/FlowModel.hpp"

namespace tolvane {

// What the running application does around the flow model until a window takes over the
// refreshes: it refreshes the permissions at start (forced) and once a second, and carries out
// quit requests (SIGTERM, SIGINT). A quit while recording asks the flow to stop, waits up to
// 20 s for the recording to finalise, polling every 100 ms, and refuses further quits
// meanwhile; a game copy still held is released off the main thread before the loop ends.
class ApplicationShell final {
public:
    static constexpr std::chrono::milliseconds refreshInterval{1'000};
    static constexpr std::chrono::milliseconds finalizePoll{100};
    static constexpr std::int64_t finalizeTimeoutMs = 20'000;

    // `finish` ends the event loop with an exit status; called once, on the main thread.
    ApplicationShell(std::unique_ptr<FlowModel> model, std::function<void(int)> finish);
    ~ApplicationShell();
    ApplicationShell(const ApplicationShell&) = delete;
    ApplicationShell& operator=(const ApplicationShell&) = delete;

    // Starts the refreshes; call once the event loop is about to run.
    void start();
    // A quit request from a signal or the window. False when it is refused (a quit already
    // waits for the recording, or the self-update swaps the bundle).
    bool requestQuit();

    FlowModel& model() { return *model_; }
    bool isFinalizing() const { return quit_.isFinalizing(); }
    bool finished() const { return finished_; }

private:
    void scheduleRefresh();
    void pollFinalization();
    void releaseAndFinish();

    std::unique_ptr<FlowModel> model_;
    std::function<void(int)> finish_;
    std::shared_ptr<ApplicationShell*> self_;
    QuitFinalization quit_{finalizeTimeoutMs};
    bool releasing_ = false;
    bool finished_ = false;
};

}  // namespace tolvane
