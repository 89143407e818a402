#pragma once

#include <memory>

class QWidget;

namespace tolvane {

class FlowModel;
class RecorderUpdateModel;

// What the application's one window shows: the root view bound to the flow model and the update
// model (the screen of the flow's stage, the update gate or banner, the alerts), refreshed when
// shown, on activation and every second. `updater` may be null; the window then shows no
// update state. The widget holds the models by reference: they outlive it.
QWidget* makeWindowContent(FlowModel& model, std::shared_ptr<RecorderUpdateModel> updater);

}  // namespace tolvane
