/*
 * Shows the root view's alerts as message boxes that do not block, and reports each answer through
 * a callback. Each alert has a slot in `alerts_` that holds its open box: `alert` fills it,
 * `alertOpen` reads it, and the box's finished handler empties it before passing on the answer.
 */
#include "TolvaneVarirodeMac/Screens/ModalQuestions.hpp"

#include <QMessageBox>
#include <QPushButton>

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"

namespace tolvane {

namespace {

QString text(const char* key) { return QString::fromStdString(tolvane::tr(key)); }

}  // namespace

// The handlers are cut off before closing, since closing emits `finished` and the handler would
// use this object while it is being destroyed. Alerts still open at this point therefore end
// without an answer.
QtModalQuestions::~QtModalQuestions() {
    for (auto& box : alerts_) {
        if (!box) continue;
        QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
        box->close();
    }
}

void QtModalQuestions::alert(QWidget* parent, Alert alert, std::function<void(bool)> answered) {
    // The enumerator is the index, so a new alert also needs a larger array.
    QPointer<QMessageBox>& slot = alerts_[static_cast<std::size_t>(alert)];
    // A repeated request is dropped together with its callback; only the first caller gets an
    // answer.
    if (slot) return;
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    QAbstractButton* action = nullptr;
    QAbstractButton* cancel = nullptr;
    QAbstractButton* focus = nullptr;
    switch (alert) {
        case Alert::discard:
            box->setText(text("delivery.discardTitle"));
            box->setInformativeText(text("delivery.discardBody"));
            action = box->addButton(text("delivery.discard"), QMessageBox::DestructiveRole);
            cancel = box->addButton(text("delivery.keep"), QMessageBox::RejectRole);
            // Discarding removes recordings: the focus starts on keeping them.
            focus = cancel;
            break;
        case Alert::mediaCleanupFailed:
            box->setText(text("delivery.cleanupFailed"));
            cancel = box->addButton(text("sum.done"), QMessageBox::RejectRole);
            focus = cancel;
            break;
        case Alert::gameCleanupFailed:
            box->setText(text("install.err.cleanup"));
            action = box->addButton(text("install.reveal"), QMessageBox::ActionRole);
            cancel = box->addButton(text("sum.done"), QMessageBox::RejectRole);
            focus = action;
            break;
    }
    // Its own window: named by its first line, as the window manager and a screen reader show it.
    box->setWindowTitle(box->text());
    screen_kit::textBeforeButtons(box);
    slot = box;
    // Clearing the slot before the callback lets `answered` open the same alert again. An alert
    // without an action leaves `action` null and so always answers false.
    QObject::connect(box, &QMessageBox::finished, box, [this, alert, box, action, answered] {
        // Closed now, though the box itself goes only with the next event loop pass.
        alerts_[static_cast<std::size_t>(alert)] = nullptr;
        answered(action && box->clickedButton() == action);
    });
    screen_kit::openQuestion(box, focus, cancel);
}

bool QtModalQuestions::alertOpen(Alert alert) const {
    return alerts_[static_cast<std::size_t>(alert)] != nullptr;
}

}  // namespace tolvane
