/*
 * Owns the flow model and the quit delegate, and funnels each way of ending into `finish`, which
 * calls the owner's callback once. Quit requests pass through the delegate first; `exit` skips it.
 * Refreshes run as a chain of delayed posts on the model's queue, started by `start`.
 */
#include "TolvaneVarirodeMac/Shell/ApplicationShell.hpp"

#include <utility>

namespace tolvane {

ApplicationShell::ApplicationShell(std::unique_ptr<FlowModel> model,
                                   std::function<void(int)> finish)
    : ApplicationShell(std::move(model), std::move(finish), Options{}) {}

ApplicationShell::ApplicationShell(std::unique_ptr<FlowModel> model,
                                   std::function<void(int)> finish, Options options)
    : model_(std::move(model)),
      finish_(std::move(finish)),
      options_(std::move(options)),
      self_(std::make_shared<ApplicationShell*>(this)) {
    AppDelegate::Parts parts;
    parts.model = model_->lifetime();
    parts.gameCopyActive = options_.gameCopyActive;
    parts.releaseForQuit = options_.releaseForQuit;
    // The status is read when the quit happens, so a later `setExitStatus` still counts.
    parts.terminate = [this] { this->finish(exitStatus_); };
    delegate_ = std::make_unique<AppDelegate>(std::move(parts));
}

ApplicationShell::~ApplicationShell() {
    // Queued refreshes find the shell gone from here on; the delegate goes while the model still
    // exists.
    self_.reset();
    delegate_.reset();
}

void ApplicationShell::start() {
    if (!options_.refreshes) return;
    model_->refresh(true);
    scheduleRefresh();
}

void ApplicationShell::scheduleRefresh() {
    std::weak_ptr<ApplicationShell*> weak = self_;
    // Each run posts the next, so a second `start` would add a second chain.
    model_->queue().postAfter(refreshInterval, [weak] {
        const auto self = weak.lock();
        if (!self || (*self)->finished_) return;
        (*self)->model_->refresh(false);
        (*self)->scheduleRefresh();
    });
}

AppDelegate::Reply ApplicationShell::requestTerminate() {
    if (finished_) return AppDelegate::Reply::terminateNow;
    return delegate_->requestTerminate();
}

bool ApplicationShell::requestQuit() {
    if (finished_) return false;
    // Both states are taken before the request, to tell a quit that starts the wait from one that
    // finds it under way.
    const bool wasFinalizing = isFinalizing();
    const bool wasReleasing = delegate_->waitingForGameCleanup();
    switch (requestTerminate()) {
        case AppDelegate::Reply::terminateNow:
            return true;
        case AppDelegate::Reply::terminateLater:
            return !wasReleasing;
        case AppDelegate::Reply::terminateCancel:
            return !wasFinalizing && isFinalizing();
    }
    return false;
}

void ApplicationShell::exit(int status) { finish(status); }

void ApplicationShell::finish(int status) {
    if (finished_) return;
    // Set before the callback, so a nested call returns at once.
    finished_ = true;
    finish_(status);
}

}  // namespace tolvane
