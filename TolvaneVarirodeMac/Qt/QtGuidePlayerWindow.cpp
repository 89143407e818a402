/*
 * Tells whether the window around a video widget is minimised or exposed on screen, and calls
 * observers when that may have changed. An event filter on the top-level window makes the calls;
 * they carry no state, so an observer has to ask again. The filter and the functions that end an
 * observation hold the observer map only weakly.
 */
#include "TolvaneVarirodeMac/Qt/QtGuidePlayerWindow.hpp"

#include <QEvent>
#include <QWindow>

namespace tolvane {

class QtGuidePlayerWindow::Filter final : public QObject {
public:
    explicit Filter(std::weak_ptr<std::map<int, std::function<void()>>> observers)
        : observers_(std::move(observers)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::WindowStateChange:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::Expose:
            case QEvent::WindowActivate:
            case QEvent::WindowDeactivate:
                if (const auto observers = observers_.lock()) {
                    // An observer removed by an earlier one in the same pass is still called this
                    // once.
                    const auto copy = *observers;  // an observer may end its observation
                    for (const auto& [id, changed] : copy) changed();
                }
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::weak_ptr<std::map<int, std::function<void()>>> observers_;
};

// The top-level window is taken once, here; a video widget moved to another window later is not
// followed.
QtGuidePlayerWindow::QtGuidePlayerWindow(QWidget* videoWidget)
    : window_(videoWidget ? videoWidget->window() : nullptr),
      observers_(std::make_shared<std::map<int, std::function<void()>>>()) {
    filter_ = std::make_unique<Filter>(observers_);
    if (window_) window_->installEventFilter(filter_.get());
}

QtGuidePlayerWindow::~QtGuidePlayerWindow() {
    if (window_) window_->removeEventFilter(filter_.get());
}

bool QtGuidePlayerWindow::miniaturized() const { return window_ && window_->isMinimized(); }

bool QtGuidePlayerWindow::occlusionVisible() const {
    if (!window_ || !window_->isVisible()) return false;
    // The handle is null until the native window has been created, and a shown window may still
    // not be exposed.
    const QWindow* handle = window_->windowHandle();
    return handle != nullptr && handle->isExposed();
}

std::function<void()> QtGuidePlayerWindow::observe(std::function<void()> changed) {
    // Ids count up, so calling an ending function twice erases no other observer.
    const int id = nextId_++;
    (*observers_)[id] = std::move(changed);
    std::weak_ptr<std::map<int, std::function<void()>>> weak = observers_;
    return [weak, id] {
        if (const auto observers = weak.lock()) observers->erase(id);
    };
}

}  // namespace tolvane
