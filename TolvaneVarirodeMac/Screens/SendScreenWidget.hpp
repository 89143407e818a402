#pragma once

#include <QWidget>

#include "TolvaneVarirodeMac/Screens/SendScreen.hpp"

class QGroupBox;
class QLabel;
class QProgressBar;

namespace tolvane {

// The sending stage: the recording's facts and the upload's progress. It has no control.
class SendScreenWidget final : public QWidget {
public:
    explicit SendScreenWidget(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SendScreenWidget)

    void render(const SendScreen::Input& input);

    QProgressBar* bar() const { return bar_; }

private:
    QLabel* title_;
    QGroupBox* facts_;
    QLabel* duration_;
    QLabel* paused_;
    QLabel* size_;
    QLabel* retrying_;
    QWidget* verifying_;
    QLabel* verifyingText_;
    QProgressBar* bar_;
    QLabel* progress_;
    QLabel* memory_;
};

}  // namespace tolvane
