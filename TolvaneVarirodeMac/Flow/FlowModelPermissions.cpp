// The permission gate on the permissions stage and the revocation watch on every other.

#include <utility>

#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

void FlowModel::refresh(bool force) {
    if (previewing) return;
    if (const auto update = updater()) {
        update->refresh(*this);
        // The update model is refreshed first, and a harness or a blocked access then stops both
        // the gate and the watch.
        if (update->isHarness() || update->blocksAccess()) return;
    }
    if (flow_.stage() == FlowStage::permissions) {
        refreshGate(force);
    } else {
        watchForRevocation(force);
    }
}

void FlowModel::refreshGate(bool force) {
    setSnapshot(services_.permissions->read());
    // A finished recording's summary counts as progress just as a live session does.
    const bool sessionInProgress = flow_.session().has_value() || flow_.summary().has_value();
    switch (
        PermissionGate::decide(snapshot_, lastFresh_, services_.relaunched, sessionInProgress)) {
        case GateDecision::advance:
            send(flow_event::Permissions{snapshot_});
            break;
        case GateDecision::relaunch: {
            std::vector<std::string> arguments;
            if (const auto update = updater()) arguments = update->relaunchArguments();
            for (auto& a : services_.endpoint.relaunchArguments()) arguments.push_back(a);
            for (auto& a : services_.devDelivery.relaunchArguments()) arguments.push_back(a);
            services_.permissions->relaunch(arguments);
            break;
        }
        case GateDecision::waitForSystem:
        case GateDecision::showGate:
            break;
    }

    const std::int64_t now = services_.clock->elapsedMs();
    // The event sent on `advance` is applied before `send` returns, so the stage may have changed
    // by now and a probe would be pointless.
    if (flow_.stage() != FlowStage::permissions) return;
    if (snapshot_.microphone != MicrophoneState::authorized || snapshot_.screenRecording) return;
    if (probing_) return;
    // A probe started at 10,000 ms holds back unforced ones until 13,000 ms. `force` skips this
    // spacing, but not the check for a probe still running.
    if (!force && lastProbeMs_ && now - *lastProbeMs_ < probeSpacingMs) return;

    probing_ = true;
    lastProbeMs_ = now;
    std::shared_ptr<PermissionSystem> permissions = services_.permissions;
    std::weak_ptr<FlowModel*> weak = self_;
    std::shared_ptr<MainQueue> queue = services_.queue;
    services_.tasks->start([permissions, weak, queue](std::stop_token) {
        const bool sees = permissions->freshProcessSeesScreenRecording(probeTimeoutSeconds);
        queue->post([weak, sees] {
            const auto self = weak.lock();
            if (!self) return;
            FlowModel& model = **self;
            // Cleared before the refresh below, which decides the gate again with the new answer;
            // left set, it would block every later probe.
            model.probing_ = false;
            model.lastFresh_ = sees;
            model.refresh(false);
        });
    });
}

void FlowModel::watchForRevocation(bool force) {
    const std::int64_t now = services_.clock->elapsedMs();
    if (!force) {
        const std::int64_t interval =
            flow_.hasRecording() ? recordingWatchIntervalMs : watchIntervalMs;
        if (now - lastWatchMs_ < interval) return;
    }
    // Stamped on forced checks too, so the next unforced one waits a full interval: 2,000 ms with
    // a recording, otherwise 5,000 ms.
    lastWatchMs_ = now;
    const PermissionSnapshot current = services_.permissions->read();
    if (current.isReady()) return;
    setSnapshot(current);
    // An earlier probe's answer no longer holds after a revocation, so it is dropped before the
    // flow hears of the change.
    lastFresh_.reset();
    send(flow_event::Permissions{current});
}

}  // namespace tolvane
