#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TolvaneMacCore/Update/RecorderUpdateFlow.hpp"

namespace tolvane {

class FlowModel;
class GuideMacPlayer;
class ModalQuestions;
class RecorderUpdateSeam;

namespace screens {
class RootView;
}

// The content of the application's one window, bound to the flow model and the update model:
// the root view with the screen of every stage. Each participant action reaches the flow model
// (an event, a writer or a named operation); every change the flow model or the feedback model
// publishes redraws the current screen on the next pass of the event loop, and the update model
// is read again after each refresh (once a second and on activation) and after its buttons.
// Main thread only; the models must outlive the window.
class MainWindow final : public QWidget {
public:
    struct Options {
        // Where the stop confirmation and the alerts are asked; none: message boxes.
        std::shared_ptr<ModalQuestions> questions;
        // A player for one viewing of the guide; none: Qt Multimedia on the flow model's queue.
        std::function<std::unique_ptr<GuideMacPlayer>(QWidget* surface)> makePlayer;
        // The anti-skip figures (frontier and budget, in seconds) of a viewing that reached its
        // end.
        std::function<void(double, double)> guideFinalStats;
        // Opens a link (the server's, once its policy accepts it, or a settings page); none: the
        // desktop's opener.
        std::function<void(const std::string&)> openURL;
        // Asks the system for screen-capture access; none: nothing to ask on this desktop.
        std::function<void()> requestScreenRecording;
    };

    // `update` may be null: the window then shows no update screen at all.
    MainWindow(FlowModel& model, std::shared_ptr<RecorderUpdateSeam> update, Options options = {},
               QWidget* parent = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The update model the composition root gave `model`; null when it has none.
    static std::shared_ptr<RecorderUpdateSeam> updateOf(const FlowModel& model);

    screens::RootView& root() const { return *root_; }
    ModalQuestions& questions() const { return *questions_; }
    // Draws what the models publish now (a change otherwise redraws on the next event pass).
    void render();

private:
    class Feedback;

    void scheduleRender();
    QWidget* makeOtherScreen(int kind);
    void renderOther();
    void openLink(const std::string& link);

    FlowModel& model_;
    std::shared_ptr<RecorderUpdateSeam> update_;
    Options options_;
    std::shared_ptr<ModalQuestions> questions_;
    std::unique_ptr<Feedback> feedback_;
    std::shared_ptr<MainWindow*> self_;
    screens::RootView* root_ = nullptr;
    RecorderUpdateFlow noUpdate_;
    // A picker or questionnaire screen was just built: it is told it appeared after its first
    // render.
    bool appearPending_ = false;
    QPointer<QLabel> deliveryStatus_;
    bool renderPending_ = false;
    std::uint64_t seenUpdates_ = 0;
};

}  // namespace tolvane
