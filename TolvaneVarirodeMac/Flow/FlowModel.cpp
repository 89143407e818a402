/*
 * Wraps the flow's state machine for the main thread. Events pass through send, which applies
 * them, brings the surrounding state and logs in line with the new stage, and runs the resulting
 * effects last. A repeating timer feeds countdown and recording events into the same path. Work
 * queued for later holds a weak guard and does nothing once the model is destroyed.
 */
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

#include <utility>

#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"

namespace tolvane {

// The queue and clock are used here without a check and must be present. Effects may be null and
// are replaced by the unwired ones; a missing workspace is tolerated where it is used.
FlowModel::FlowModel(Services services, PermissionSnapshot snapshot, std::int64_t countdownSeconds)
    : services_(std::move(services)),
      self_(std::make_shared<FlowModel*>(this)),
      feedback_(std::make_shared<FeedbackModel>(services_.queue, services_.tasks)),
      flow_(snapshot, countdownSeconds),
      snapshot_(snapshot),
      stageLog_{flow_.stage()},
      lastWatchMs_(services_.clock->elapsedMs()) {
    if (!services_.effects) services_.effects = std::make_shared<UnwiredShellEffects>();
    startTicker();
}

FlowModel::~FlowModel() {
    // Posted closures and the ticker see the guard expire and do nothing from here on.
    self_.reset();
}

// Null when another kind of platform is installed, so callers must check; sending recordings, for
// example, then fails as unavailable.
std::shared_ptr<MacVarirodePlatform> FlowModel::realPlatform() const {
    return std::dynamic_pointer_cast<MacVarirodePlatform>(services_.platform);
}

void FlowModel::post(std::function<void(FlowModel&)> task) {
    std::weak_ptr<FlowModel*> weak = self_;
    services_.queue->post([weak, task = std::move(task)] {
        if (const auto self = weak.lock()) task(**self);
    });
}

void FlowModel::announce(Change change) {
    for (const auto& observer : observers_) observer(change);
}

// Time is read once, so the flow and the effects of one event share the same instant. Observers
// hear of the change before it is applied and still see the old state during the announcement.
void FlowModel::send(const FlowEvent& event) {
    const FlowStage before = flow_.stage();
    const std::int64_t now = services_.clock->elapsedMs();
    if (eventObserver) eventObserver(event);
    announce(Change::flow);
    const FlowEffects effects = flow_.apply(event, now);

    if (!flow_.session()) feedback_->reset();
    if (guideIgnoredObserver && flow_.session() && flow_.session()->guideIgnoredReason) {
        guideIgnoredObserver(*flow_.session()->guideIgnoredReason);
    }
    const FlowStage after = flow_.stage();
    if (after != before) {
        stageLog_.push_back(after);
        // State that belongs to one stage is dropped on leaving it: an open stop confirmation must
        // not outlive the recording, nor a typed code the access screen.
        if (after != FlowStage::recording && confirmingStop_) setConfirmingStop(false);
        if (after != FlowStage::accessCode && !codeText_.empty()) setCodeText({});
        if (stageObserver) stageObserver(after);
    }
    if (const auto& banner = flow_.banner()) {
        // Only immediate repeats are skipped: banners A, A, B, A are logged as A, B, A.
        if (noticeLog_.empty() || !(noticeLog_.back() == *banner)) noticeLog_.push_back(*banner);
    }
    updateRecordingActivity();
    // Effects come last because one may call send again at once, as sending without a real
    // platform does. The nested event then finds this one fully recorded, and the loop runs over
    // its own list.
    for (const auto& effect : effects) run(effect, now);
}

// Moves the flow without its consequences: effects are discarded, and the event and stage
// observers are not called. Only the change announcement and the stage log remain.
void FlowModel::previewApply(const FlowEvent& event) {
    const FlowStage before = flow_.stage();
    announce(Change::flow);
    (void)flow_.apply(event, services_.clock->elapsedMs());
    if (flow_.stage() != before) stageLog_.push_back(flow_.stage());
}

// The code is dropped without an event while the updater is a harness or blocks access. Without an
// updater it is sent directly.
void FlowModel::submitCode(const std::string& code) {
    if (const auto update = updater()) {
        if (update->isHarness() || update->blocksAccess()) return;
    }
    send(flow_event::CodeSubmitted{code});
}

bool FlowModel::needsReauthentication() const {
    const auto& error = flow_.deliveryError();
    if (!error) return false;
    using E = PlatformError;
    return error->is<E::UpgradeRequired>() || error->is<E::WrongPlatform>() ||
           error->is<E::CodeReplaced>() || error->is<E::CodeClosed>() ||
           error->is<E::SessionUnsupported>() || error->is<E::CodeRejected>() ||
           error->is<E::ServerNotReady>() || error->is<E::SessionEnded>();
}

// True only between the start of installing and the completed handoff; a restart whose handoff is
// complete no longer counts.
bool FlowModel::updateIsSwapping() const {
    const auto update = updater();
    if (!update) return false;
    const auto state = update->state();
    return (state == UpdateSeam::State::installing || state == UpdateSeam::State::restarting) &&
           !update->handoffComplete();
}

void FlowModel::startTicker() { scheduleTick(); }

void FlowModel::scheduleTick() {
    // Each firing posts the next one; a firing that finds the model gone ends the chain.
    std::weak_ptr<FlowModel*> weak = self_;
    services_.queue->postAfter(tickInterval, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        (*self)->tick();
        (*self)->scheduleTick();
    });
}

void FlowModel::tick() {
    switch (flow_.stage()) {
        case FlowStage::countdown:
            // Adds up timer firings until a full second has passed. At an interval of 250 ms, for
            // instance, every fourth firing would send a tick.
            countdownAccumulatorMs_ += tickInterval.count();
            if (countdownAccumulatorMs_ < 1'000) return;
            // Cleared before sending, since the event may move the flow to recording, where the
            // accumulator isn't touched.
            countdownAccumulatorMs_ = 0;
            send(flow_event::CountdownTick{});
            return;
        case FlowStage::recording:
            if (const auto& game = flow_.game()) {
                // Focus needs both process and bundle to match, as process ids get reused. No
                // workspace or no frontmost application counts as unfocused. It is sent ahead of
                // Tick, so that the tick is applied with current focus.
                const auto front =
                    services_.workspace ? services_.workspace->frontmost() : std::nullopt;
                send(flow_event::GameFocus{front && front->processID == game->processID &&
                                           front->bundleId == game->bundleId});
            }
            send(flow_event::Tick{});
            return;
        default:
            countdownAccumulatorMs_ = 0;
            return;
    }
}

void FlowModel::updateRecordingActivity() {
    // The display and the machine stay awake exactly while the flow reports a recording.
    const bool has = flow_.hasRecording();
    // Events arrive on every timer firing while recording, so the workspace is called only when
    // the value flips.
    if (has == recordingActivity_) return;
    recordingActivity_ = has;
    if (services_.workspace) {
        services_.workspace->keepDisplayAwake(has, std::string(recordingActivityReason));
    }
}

// The generated setters ignore an equal value and announce before assigning, so an observer
// reading the member during the call gets the old one. A type with a comma outside parentheses
// would be split into two macro arguments and needs an alias.
#define TOLVANE_SETTER(Name, Member, Type, ChangeCase) \
    void FlowModel::Name(Type value) {                 \
        if (Member == value) return;                   \
        announce(Change::ChangeCase);                  \
        Member = std::move(value);                     \
    }
TOLVANE_SETTER(setCodeText, codeText_, std::string, codeText)
TOLVANE_SETTER(setConfirmingStop, confirmingStop_, bool, confirmingStop)
TOLVANE_SETTER(setDiscardOffer, discardOffer_, std::vector<std::string>, discardOffer)
TOLVANE_SETTER(setMediaCleanupFailed, mediaCleanupFailed_, bool, mediaCleanupFailed)
TOLVANE_SETTER(setGameCleanupFailed, gameCleanupFailed_, bool, gameCleanupFailed)
TOLVANE_SETTER(setInstallStatus, installStatus_, GameInstallStatus, installStatus)
TOLVANE_SETTER(setGuideProgress, guideProgress_, std::optional<double>, guideProgress)
TOLVANE_SETTER(setGuideFile, guideFile_, std::optional<std::filesystem::path>, guideFile)
TOLVANE_SETTER(setSnapshot, snapshot_, PermissionSnapshot, snapshot)
TOLVANE_SETTER(setCandidates, candidates_, std::vector<GameCandidate>, candidates)
#undef TOLVANE_SETTER

}  // namespace tolvane
