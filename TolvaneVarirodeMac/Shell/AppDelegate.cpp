#include "TolvaneVarirodeMac/Shell/AppDelegate.hpp"

#include <exception>
#include <utility>

#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

AppDelegate::AppDelegate(Parts parts)
    : parts_(std::move(parts)), self_(std::make_shared<AppDelegate*>(this)) {
    if (!parts_.gameCopyActive) {
        parts_.gameCopyActive = [](FlowModel& model) {
            const auto& delivery = model.delivery();
            return delivery && delivery->isActive();
        };
    }
    if (!parts_.releaseForQuit) parts_.releaseForQuit = &AppDelegate::releaseGameCopy;
}

AppDelegate::~AppDelegate() { self_.reset(); }

FlowModel* AppDelegate::model() const {
    const auto model = parts_.model.lock();
    return model ? *model : nullptr;
}

void AppDelegate::terminate() {
    if (terminated_) return;
    terminated_ = true;
    if (parts_.terminate) parts_.terminate();
}

AppDelegate::Reply AppDelegate::requestTerminate() {
    const Reply reply = shouldTerminate();
    if (reply == Reply::terminateNow) terminate();
    return reply;
}

AppDelegate::Reply AppDelegate::shouldTerminate() {
    FlowModel* const model = this->model();
    if (model == nullptr) return Reply::terminateNow;
    // Quitting in the middle of the swap would leave neither bundle in place.
    if (model->updateIsSwapping()) return Reply::terminateCancel;
    // The release already under way answers.
    if (waitingForGameCleanup_) return Reply::terminateLater;

    const bool hasRecording = model->flow().hasRecording();
    if (!quit_.deadlineMs && !hasRecording && parts_.gameCopyActive(*model)) {
        waitingForGameCleanup_ = true;
        std::weak_ptr<AppDelegate*> weak = self_;
        parts_.releaseForQuit(*model, [weak](bool released) {
            const auto self = weak.lock();
            if (!self) return;
            AppDelegate& delegate = **self;
            delegate.waitingForGameCleanup_ = false;
            // A refused release keeps the application running; a later quit starts over.
            if (released) delegate.terminate();
        });
        return Reply::terminateLater;
    }

    switch (quit_.request(hasRecording, model->clock().elapsedMs())) {
        case QuitFinalization::Request::terminate:
            return Reply::terminateNow;
        case QuitFinalization::Request::startFinalizing:
            finalize();
            return Reply::terminateCancel;
        case QuitFinalization::Request::wait:
            return Reply::terminateCancel;
    }
    return Reply::terminateCancel;
}

void AppDelegate::later(std::chrono::milliseconds delay, std::function<void(AppDelegate&)> step) {
    FlowModel* const model = this->model();
    if (model == nullptr) return;
    std::weak_ptr<AppDelegate*> weak = self_;
    model->queue().postAfter(delay, [weak, step = std::move(step)] {
        const auto self = weak.lock();
        if (!self || (*self)->model() == nullptr) return;
        step(**self);
    });
}

void AppDelegate::finalize() {
    FlowModel& model = *this->model();
    // The flow stops the recording as interrupted; the capture finishes the file meanwhile.
    model.send(flow_event::QuitRequested{});
    const std::int64_t limitMs = saturating::add(model.clock().elapsedMs(), finalizeTimeoutMs);
    // Posted, so the quit request that started this is answered first.
    later(std::chrono::milliseconds(0),
          [limitMs](AppDelegate& self) { self.waitForRecording(limitMs); });
}

void AppDelegate::waitForRecording(std::int64_t limitMs) {
    FlowModel& model = *this->model();
    if (model.flow().hasRecording() && model.clock().elapsedMs() < limitMs) {
        later(finalizePoll, [limitMs](AppDelegate& self) { self.waitForRecording(limitMs); });
        return;
    }
    std::weak_ptr<AppDelegate*> weak = self_;
    // The release's answer does not matter here: the quit goes on after the deadline anyway.
    parts_.releaseForQuit(model, [weak](bool) {
        if (const auto self = weak.lock()) (*self)->pollReady();
    });
}

void AppDelegate::pollReady() {
    FlowModel* const model = this->model();
    if (model == nullptr) return;
    if (!quit_.readyToTerminate(model->flow().hasRecording(), model->clock().elapsedMs())) {
        later(finalizePoll, [](AppDelegate& self) { self.pollReady(); });
        return;
    }
    // `canTerminate` is set: the request on the next turn of the main queue ends the process.
    later(std::chrono::milliseconds(0), [](AppDelegate& self) { self.requestTerminate(); });
}

void AppDelegate::releaseGameCopy(FlowModel& model, ReleaseDone done) {
    const auto delivery = model.delivery();
    if (!delivery) {
        done(true);
        return;
    }
    const std::weak_ptr<FlowModel*> weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    // Removing the copy may wait for the game to close: never on the main thread.
    model.tasks().start([weak, delivery, queue, done = std::move(done)](std::stop_token) {
        bool released = true;
        try {
            delivery->release();
        } catch (const std::exception&) {
            released = false;
        }
        queue->post([weak, released, done] {
            if (!released) {
                if (const auto self = weak.lock()) (*self)->setGameCleanupFailed(true);
            }
            done(released);
        });
    });
}

}  // namespace tolvane
