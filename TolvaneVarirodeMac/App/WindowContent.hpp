#pragma once

class QWidget;

namespace tolvane {

class FlowModel;

// What the application's one window shows: the main window's binding of the flow model and the
// update model the composition root gave it (the screen of the flow's stage, the update gate or
// banner, the alerts), refreshed when shown, on activation and every second. The widget holds
// the models by reference: they outlive it.
QWidget* makeWindowContent(FlowModel& model);

}  // namespace tolvane
