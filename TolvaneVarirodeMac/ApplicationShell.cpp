/*
 * Runs two timer chains on the model's queue: the periodic refresh, and the poll of a quit that
 * waits for a recording. Both reach the shell through weak handles to `self_`, so a task that
 * outlives it does nothing. An accepted quit goes from requestQuit, directly or through
 * pollFinalization, to releaseAndFinish, which ends with status 0.
 */
#include "TolvaneVarirodeMac/ApplicationShell.hpp"

#include <exception>
#include <utility>

#include "TolvaneMacPlatform/Game/GameDelivery.hpp"

namespace tolvane {

ApplicationShell::ApplicationShell(std::unique_ptr<FlowModel> model,
                                   std::function<void(int)> finish)
    : model_(std::move(model)),
      finish_(std::move(finish)),
      self_(std::make_shared<ApplicationShell*>(this)) {}

// Expires the weak handles before any member is destroyed.
ApplicationShell::~ApplicationShell() { self_.reset(); }

void ApplicationShell::start() {
    model_->refresh(true);
    scheduleRefresh();
}

void ApplicationShell::scheduleRefresh() {
    std::weak_ptr<ApplicationShell*> weak = self_;
    model_->queue().postAfter(refreshInterval, [weak] {
        const auto self = weak.lock();
        // The refreshes go on while a release is under way, since only `finished_` is tested.
        if (!self || (*self)->finished_) return;
        (*self)->model_->refresh(false);
        (*self)->scheduleRefresh();
    });
}

bool ApplicationShell::requestQuit() {
    if (finished_ || releasing_) return false;
    // Asked before `quit_`, so a quit refused during the swap starts no finalization.
    if (model_->updateIsSwapping()) return false;
    const std::int64_t now = model_->clock().elapsedMs();
    switch (quit_.request(model_->flow().hasRecording(), now)) {
        case QuitFinalization::Request::terminate:
            releaseAndFinish();
            return true;
        case QuitFinalization::Request::startFinalizing:
            model_->send(flow_event::QuitRequested{});
            pollFinalization();
            return true;
        case QuitFinalization::Request::wait:
            return false;
    }
    return false;
}

void ApplicationShell::pollFinalization() {
    if (quit_.readyToTerminate(model_->flow().hasRecording(), model_->clock().elapsedMs())) {
        releaseAndFinish();
        return;
    }
    std::weak_ptr<ApplicationShell*> weak = self_;
    model_->queue().postAfter(finalizePoll, [weak] {
        if (const auto self = weak.lock()) (*self)->pollFinalization();
    });
}

void ApplicationShell::releaseAndFinish() {
    // From here requestQuit refuses, though `finished_` stays false until the release ends.
    releasing_ = true;
    const auto delivery = model_->delivery();
    if (!delivery || !delivery->isActive()) {
        finished_ = true;
        finish_(0);
        return;
    }
    // Removing the game copy may wait for the game to close: never on the main thread.
    std::weak_ptr<ApplicationShell*> weak = self_;
    // The worker shares the queue, so it can still post after the shell is gone.
    std::shared_ptr<MainQueue> queue = model_->sharedQueue();
    model_->tasks().start([weak, delivery, queue](std::stop_token) {
        try {
            delivery->release();
        } catch (const std::exception&) {
            // The copy stays; the next start sweeps it.
        }
        queue->post([weak] {
            const auto self = weak.lock();
            if (!self) return;
            (*self)->finished_ = true;
            (*self)->finish_(0);
        });
    });
}

}  // namespace tolvane
