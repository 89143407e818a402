#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreen.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenQuestions.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tolvane {

// The recording and stopping stages. It redraws every 250 ms for the clock's `now` and on every
// `render`; it only sends events and asks for the stop confirmation through the flow model's
// `confirmingStop`.
class RecordingScreenWidget final : public QWidget {
public:
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
        std::function<void(bool)> setConfirmingStop;
        std::function<std::int64_t()> now;  // the flow model's clock, milliseconds
    };

    RecordingScreenWidget(Hooks hooks, ScreenQuestions& questions, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(RecordingScreenWidget)

    void render(const RecordingScreen::Input& input, bool confirmingStop);
    // Rebuilds the content for the clock's current `now`.
    void refresh();

    QPushButton* pauseButton() const { return pause_; }
    QPushButton* stopButton() const { return stop_; }

private:
    Hooks hooks_;
    ScreenQuestions& questions_;
    std::optional<RecordingScreen::Input> input_;
    bool confirmingStop_ = false;
    QTimer ticker_;

    QLabel* dot_;
    QLabel* status_;
    QLabel* game_;
    QLabel* recorded_;
    QLabel* left_;
    QLabel* pauseLeft_;
    QLabel* pauseRule_;
    QLabel* notice_;
    QProgressBar* spinner_;
    QPushButton* pause_;
    QPushButton* stop_;
    std::optional<FlowEvent> pauseSends_;
};

}  // namespace tolvane
