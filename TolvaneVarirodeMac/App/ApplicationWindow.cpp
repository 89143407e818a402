#include "TolvaneVarirodeMac/App/ApplicationWindow.hpp"

#include <QCloseEvent>
#include <QShowEvent>
#include <QVBoxLayout>
#include <utility>

namespace tolvane {

ApplicationWindow::ApplicationWindow(QWidget* content, std::function<bool()> closeRequested,
                                     QWidget* parent)
    : QWidget(parent), content_(content), closeRequested_(std::move(closeRequested)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window is never smaller than what its screen needs, and grows with it.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    if (content_ != nullptr) layout->addWidget(content_);
}

ApplicationWindow::~ApplicationWindow() = default;

void ApplicationWindow::closeEvent(QCloseEvent* event) {
    if (!closeRequested_ || closeRequested_()) {
        event->accept();
    } else {
        event->ignore();
    }
}

void ApplicationWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // In front of the other applications' windows, on this desktop (a _NET_ACTIVE_WINDOW
    // request on X11).
    raise();
    activateWindow();
    ++activations_;
}

}  // namespace tolvane
