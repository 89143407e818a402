/*
 * Creates the main window for a flow model, with the update part obtained through
 * MainWindow::updateOf.
 */
#include "TolvaneVarirodeMac/WindowContent.hpp"

#include "TolvaneVarirodeMac/MainWindow.hpp"
#include "TolvaneVarirodeMac/RecorderUpdateSeam.hpp"

namespace tolvane {

QWidget* makeWindowContent(FlowModel& model) {
    return new MainWindow(model, MainWindow::updateOf(model));
}

}  // namespace tolvane
