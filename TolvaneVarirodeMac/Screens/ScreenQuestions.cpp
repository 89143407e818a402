/*
 * Shows one question at a time in a message box and hands the answer to a callback. `ask` builds
 * the box with blank buttons, keeps it in `box_` and lets `update` fill in the texts, so opening
 * and rewording share one path. `close` takes the box away without an answer.
 */
#include "TolvaneVarirodeMac/Screens/ScreenQuestions.hpp"

#include <QMessageBox>
#include <QPushButton>

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using screen_kit::qs;

QtScreenQuestions::~QtScreenQuestions() { close(); }

void QtScreenQuestions::ask(QWidget* parent, const ScreenQuestion& question,
                            std::function<void(bool)> answered) {
    // A question still open is dropped here, and its callback does not run.
    close();
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    auto* confirm = box->addButton(QString(), QMessageBox::DestructiveRole);
    auto* cancel = box->addButton(QString(), QMessageBox::RejectRole);
    box_ = box;
    update(question);
    QObject::connect(box, &QMessageBox::finished, box, [this, box, confirm, answered] {
        // Cleared before the callback, so `answered` sees `isOpen` as false and may ask the next
        // question.
        box_ = nullptr;
        answered(box->clickedButton() == confirm);
    });
    // The confirming answer ends something: the focus, and Escape, give the other one.
    screen_kit::openQuestion(box, cancel, cancel);
}

void QtScreenQuestions::update(const ScreenQuestion& question) {
    // A QPointer, so also null once the parent has deleted the box.
    if (!box_) return;
    box_->setWindowTitle(qs(question.title.resolved()));
    box_->setText(qs(question.title.resolved()));
    box_->setInformativeText(qs(question.message.resolved()));
    screen_kit::textBeforeButtons(box_);
    const auto buttons = box_->buttons();
    // Only the box is kept, so the buttons are told apart by role.
    for (QAbstractButton* b : buttons) {
        const auto role = box_->buttonRole(b);
        if (role == QMessageBox::DestructiveRole) b->setText(qs(question.confirm.resolved()));
        if (role == QMessageBox::RejectRole) b->setText(qs(question.cancel.resolved()));
    }
}

void QtScreenQuestions::close() {
    if (!box_) return;
    QMessageBox* box = box_;
    // Deletion on close may come later; clearing now makes `isOpen` false at once.
    box_ = nullptr;
    // Closed by the screen, not answered by the participant.
    QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
    // Closing emits `finished`, so the disconnect has to come first.
    box->close();
}

bool QtScreenQuestions::isOpen() const { return box_ != nullptr; }

}  // namespace tolvane
