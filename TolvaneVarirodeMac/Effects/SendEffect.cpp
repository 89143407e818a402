#include "TolvaneVarirodeMac/Effects/SendEffect.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace ev = flow_event;

void SendEffect::sendRecordings(FlowModel& model) {
    const std::shared_ptr<MacVarirodePlatform> real = model.realPlatform();
    const auto& session = model.flow().session();
    if (!real || !session) {
        model.send(ev::SendFailed{PlatformError::unavailable()});
        return;
    }
    // The scope and the report are the ones of this moment: a refresh or a report that comes
    // later does not change what this send covers or waits for.
    const GameScope scope = session->scope();
    const bool isOnboarding = session->isOnboarding;
    const std::optional<std::shared_future<void>> report = model.captureEvents;
    const std::weak_ptr<FlowModel*> weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    model.tasks().start([real, scope, isOnboarding, report, weak, queue](std::stop_token stop) {
        // The platform client must have heard of the recording's stop before sending it; the
        // wait ends early only when the runner is torn down.
        if (report && report->valid()) {
            while (report->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
                   !stop.stop_requested()) {
            }
        }
        // May run on any thread: the flag is written on the main thread.
        const auto onCleanupFailure = [weak, queue] {
            queue->post([weak] {
                if (const auto self = weak.lock()) (*self)->setMediaCleanupFailed(true);
            });
        };
        std::optional<FlowEvent> event;
        try {
            event = ev::SendFinished{real->deliver(scope, isOnboarding, onCleanupFailure, stop)};
        } catch (const MacVarirodePlatform::FeedbackSendRefused& refused) {
            event = ev::FeedbackRefused{refused.refusal};
        } catch (...) {
            event = ev::SendFailed{PlatformError::from(std::current_exception())};
        }
        queue->post([weak, event = std::move(*event)] {
            if (const auto self = weak.lock()) (*self)->send(event);
        });
    });
}

}  // namespace tolvane
