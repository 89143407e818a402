/*
 * Creates a parentless main window from the model and its update model, possibly null.
 */
#include "TolvaneVarirodeMac/App/WindowContent.hpp"

#include "TolvaneVarirodeMac/App/MainWindow.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateSeam.hpp"

namespace tolvane {

QWidget* makeWindowContent(FlowModel& model) {
    return new MainWindow(model, MainWindow::updateOf(model));
}

}  // namespace tolvane
