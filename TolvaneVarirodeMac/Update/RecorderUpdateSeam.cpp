/*
 * Connects the flow model to the update model in both directions. Calls from the flow model are
 * forwarded with a view of its stage and clock, and the update flow's state is translated into the
 * seam's own states on the way back. The seam holds the only lasting strong reference to that
 * view, so replacing the view or destroying the seam makes a pending check's weak reference
 * expire.
 */
#include "TolvaneVarirodeMac/Update/RecorderUpdateSeam.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

// Reads the flow model through its lifetime guard, so a view that outlives the model (a check
// answered after the window closed) reads the permissions stage and the last time it saw
// instead of a dead object.
class RecorderUpdateSeam::View final : public RecorderUpdateModel::FlowView {
public:
    explicit View(FlowModel& model) : model_(&model), lifetime_(model.lifetime()) {}

    // The address alone is not enough: a new flow model may be allocated where a dead one stood,
    // and the expired guard tells them apart.
    bool isOver(const FlowModel& model) const { return model_ == &model && !lifetime_.expired(); }

    UpdateActivity updateActivity() const override {
        // The guard holds a pointer to the model, hence the double dereference. Locking it keeps
        // that pointer cell alive, not the model itself.
        if (const auto self = lifetime_.lock()) return (*self)->flow().updateActivity();
        return {FlowStage::permissions, false};
    }
    std::int64_t elapsedMs() const override {
        // Remembers each live reading. If the last was 5000, the view keeps answering 5000 after
        // the model is gone; it answers 0 if none was ever taken.
        if (const auto self = lifetime_.lock()) lastMs_ = (*self)->clock().elapsedMs();
        return lastMs_;
    }

private:
    // Only compared, never dereferenced; access goes through the guard.
    const FlowModel* model_;
    std::weak_ptr<FlowModel*> lifetime_;
    mutable std::int64_t lastMs_ = 0;
};

// The model must not be null, because the forwarding calls dereference it without a test.
RecorderUpdateSeam::RecorderUpdateSeam(std::shared_ptr<RecorderUpdateModel> model)
    : model_(std::move(model)) {}

RecorderUpdateSeam::~RecorderUpdateSeam() = default;

UpdateSeam::State RecorderUpdateSeam::stateOf(const RecorderUpdateFlow::State& state) {
    // A new alternative without a branch here would make the lambda return void for it, and
    // std::visit, which needs one common return type, would not compile.
    return std::visit(
        [](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            using F = RecorderUpdateFlow;
            if constexpr (std::is_same_v<S, F::Available>) return State::available;
            if constexpr (std::is_same_v<S, F::Failed>) return State::failed;
            if constexpr (std::is_same_v<S, F::Idle>) return State::idle;
            if constexpr (std::is_same_v<S, F::Checking>) return State::checking;
            if constexpr (std::is_same_v<S, F::Installing>) return State::installing;
            if constexpr (std::is_same_v<S, F::Restarting>) return State::restarting;
        },
        state);
}

bool RecorderUpdateSeam::isHarness() const { return model_->isHarness(); }

bool RecorderUpdateSeam::blocksAccess() const { return model_->flow().blocksAccess(); }

UpdateSeam::State RecorderUpdateSeam::state() const { return stateOf(model_->flow().state()); }

bool RecorderUpdateSeam::handoffComplete() const { return model_->handoffComplete(); }

std::vector<std::string> RecorderUpdateSeam::relaunchArguments() const {
    return model_->relaunchArguments();
}

void RecorderUpdateSeam::refresh(FlowModel& model) { model_->refresh(viewOf(model)); }

void RecorderUpdateSeam::beforeRedeeming() { model_->beforeRedeeming(); }

void RecorderUpdateSeam::require(const std::optional<std::string>& minimumVersion,
                                 FlowModel& model) {
    model_->require(minimumVersion, viewOf(model));
}

void RecorderUpdateSeam::install(FlowModel& model) { model_->install(viewOf(model)); }

void RecorderUpdateSeam::retry(FlowModel& model) {
    model_->check(RecorderUpdateFlow::Check::retry, viewOf(model));
}

std::shared_ptr<RecorderUpdateModel::FlowView> RecorderUpdateSeam::viewOf(FlowModel& model) {
    // Reusing the view for the same live model matters: a fresh one per call would release the
    // view that a running check still needs for its answer.
    if (!view_ || !view_->isOver(model)) view_ = std::make_shared<View>(model);
    return view_;
}

}  // namespace tolvane
