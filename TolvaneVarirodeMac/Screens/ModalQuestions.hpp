#pragma once

#include <QPointer>
#include <array>
#include <functional>

#include "TolvaneVarirodeMac/Screens/ScreenQuestions.hpp"

class QMessageBox;
class QWidget;

namespace tolvane {

// Every question the window puts above itself, behind one seam so tests can answer them: the
// recording screen's stop confirmation (the screen questions) and the three alerts of the root
// view. None of them blocks the event loop.
class ModalQuestions : public ScreenQuestions {
public:
    enum class Alert {
        discard,             // "delivery.discardTitle": discard or keep the offered clips
        mediaCleanupFailed,  // "delivery.cleanupFailed": done
        gameCleanupFailed,   // "install.err.cleanup": reveal the games folder, or done
    };

    // Opens `alert` unless it is open already. `answered` runs once: true for the alert's action
    // ("delivery.discard", "install.reveal"), false for its cancel button or a dismissal.
    virtual void alert(QWidget* parent, Alert alert, std::function<void(bool action)> answered) = 0;
    virtual bool alertOpen(Alert alert) const = 0;
};

// The questions as window-modal message boxes.
class QtModalQuestions final : public ModalQuestions {
public:
    QtModalQuestions() = default;
    ~QtModalQuestions() override;
    QtModalQuestions(const QtModalQuestions&) = delete;
    QtModalQuestions& operator=(const QtModalQuestions&) = delete;

    void ask(QWidget* parent, const ScreenQuestion& question,
             std::function<void(bool confirmed)> answered) override {
        stop_.ask(parent, question, std::move(answered));
    }
    void update(const ScreenQuestion& question) override { stop_.update(question); }
    void close() override { stop_.close(); }
    bool isOpen() const override { return stop_.isOpen(); }

    void alert(QWidget* parent, Alert alert, std::function<void(bool action)> answered) override;
    bool alertOpen(Alert alert) const override;

private:
    QtScreenQuestions stop_;
    std::array<QPointer<QMessageBox>, 3> alerts_;
};

}  // namespace tolvane
