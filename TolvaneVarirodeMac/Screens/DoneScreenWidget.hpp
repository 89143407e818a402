/*
 * Declares the widget that shows a DoneScreen and passes the user's clicks on through hooks and
 * feedback actions. The owner constructs it with both, then calls `render` whenever the input
 * changes.
 */
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreen.hpp"
#include "TolvaneVarirodeMac/Screens/FeedbackActions.hpp"

class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace tolvane {

// The done stage: the receipt, the credited time, the local files and pending feedback.
class DoneScreenWidget final : public QWidget {
public:
    // The constructor does not check these, and calling an empty std::function throws, so both
    // should be set.
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
        std::function<void(const URL&)> openLink;
    };

    DoneScreenWidget(Hooks hooks, FeedbackActions& feedback, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(DoneScreenWidget)

    void render(const DoneScreen::Input& input);

    QLabel* receipt() const { return receipt_; }
    QPushButton* contactLink() const { return contact_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* doneButton() const { return done_; }

private:
    Hooks hooks_;
    // Held by reference: the feedback object must outlive this widget.
    FeedbackActions& feedback_;
    // Written by `render`, read by the contact button's click handler.
    std::optional<URL> contactURL_;

    // These pointers have no initialisers; the constructor body has to assign each before the
    // first `render`.
    QLabel* title_;
    QLabel* body_;
    QLabel* received_;
    QLabel* receipt_;
    QLabel* time_;
    QLabel* files_;
    QLabel* notesPending_;
    QLabel* questionnairePending_;
    QLabel* failure_;
    QPushButton* contact_;
    QPushButton* retry_;
    QProgressBar* spinner_;
    QPushButton* done_;
};

}  // namespace tolvane
