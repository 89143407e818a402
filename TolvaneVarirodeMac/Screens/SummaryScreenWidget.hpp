#pragma once

#include <QWidget>
#include <functional>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreen.hpp"

class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tolvane {

// The summary stage: what was recorded, why it stopped, and the next steps.
class SummaryScreenWidget final : public QWidget {
public:
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
        std::function<void()> revealRecording;
        std::function<void()> continueRecording;
    };

    explicit SummaryScreenWidget(Hooks hooks, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SummaryScreenWidget)

    void render(const SummaryScreen::Input& input);
    // The delivery status of the last attempt, shown with the production client; the widget
    // takes ownership.
    void setDeliveryStatus(QWidget* status);

    QPushButton* revealButton() const { return reveal_; }
    QPushButton* againButton() const { return again_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* doneButton() const { return done_; }

private:
    Hooks hooks_;
    QWidget* content_;
    QLabel* title_;
    QLabel* reason_;
    QGroupBox* facts_;
    QLabel* duration_;
    QLabel* paused_;
    QLabel* file_;
    QLabel* size_;
    QLabel* requirement_;
    QLabel* noFile_;
    QVBoxLayout* deliverySlot_;
    QWidget* deliveryStatus_ = nullptr;
    QLabel* localOnly_;
    QPushButton* reveal_;
    QPushButton* again_;
    QPushButton* send_;
    QPushButton* done_;
};

}  // namespace tolvane
