/*
 * Declares the widget for the stages before recording. Its owner passes in the hooks, calls render
 * with each new input, and receives button presses as events through send.
 */
#pragma once

#include <QWidget>
#include <functional>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreen.hpp"

class QLabel;
class QPushButton;

namespace tolvane {

// The ready, countdown and starting stages.
class ReadyScreenWidget final : public QWidget {
public:
    // send is called without a check on each click, so it must be set; sharedNotice is tested
    // before use.
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
        SharedNoticeText sharedNotice;
    };

    explicit ReadyScreenWidget(Hooks hooks, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ReadyScreenWidget)

    void render(const ReadyScreen::Input& input);

    QPushButton* backButton() const { return back_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    Hooks hooks_;
    // The constructor sets every pointer below; none has a default value.
    QLabel* title_;
    QLabel* game_;
    QLabel* required_;
    QLabel* credited_;
    QLabel* hint_;
    QLabel* notice_;
    QWidget* readyRow_;
    QPushButton* back_;
    QPushButton* start_;
    QWidget* countdownRow_;
    QLabel* countdown_;
    QPushButton* cancel_;
    QWidget* startingRow_;
};

}  // namespace tolvane
