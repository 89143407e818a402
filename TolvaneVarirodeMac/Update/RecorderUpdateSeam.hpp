#pragma once

#include <memory>

#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

namespace tolvane {

// The update model as the flow model sees it: the update flow's state folded into the seam's
// six states, and the flow model's stage and clock handed to the update model on each call.
class RecorderUpdateSeam final : public UpdateSeam {
public:
    explicit RecorderUpdateSeam(std::shared_ptr<RecorderUpdateModel> model);
    ~RecorderUpdateSeam() override;

    static State stateOf(const RecorderUpdateFlow::State& state);

    const std::shared_ptr<RecorderUpdateModel>& model() const { return model_; }

    bool isHarness() const override;
    bool blocksAccess() const override;
    State state() const override;
    bool handoffComplete() const override;
    std::vector<std::string> relaunchArguments() const override;
    void refresh(FlowModel& model) override;
    void beforeRedeeming() override;
    void require(const std::optional<std::string>& minimumVersion, FlowModel& model) override;
    // The update screen's buttons: install the available release, check again after a failure.
    void install(FlowModel& model);
    void retry(FlowModel& model);

private:
    class View;
    // One view per flow model, kept here: a check that is under way holds it weakly and its
    // answer is dropped once the view is gone.
    std::shared_ptr<RecorderUpdateModel::FlowView> viewOf(FlowModel& model);

    std::shared_ptr<RecorderUpdateModel> model_;
    std::shared_ptr<View> view_;
};

}  // namespace tolvane
