/*
 * Opens a question box over a window and checks what it reads, what a click reports and when the
 * box counts as open. The one test puts three questions through the same QtScreenQuestions: one
 * confirmed after its words changed, one declined and one closed from code. The answers share one
 * vector, so its contents show both their order and that closing added none.
 */
#include "TolvaneVarirodeMac/Screens/ScreenQuestions.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace tolvane {
namespace {

// Qt keeps references to argc and argv for the life of the application, hence the statics. The
// offscreen platform is a default: a QT_QPA_PLATFORM already set stays in force.
QApplication& application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ScreenQuestions_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

QAbstractButton* buttonOf(QMessageBox* box, QMessageBox::ButtonRole role) {
    for (QAbstractButton* b : box->buttons()) {
        if (box->buttonRole(b) == role) return b;
    }
    return nullptr;
}

ScreenQuestion question(const char* title) {
    return {ScreenText::plain(title), ScreenText::plain("12:05 of 30:00"),
            ScreenText::plain("Stop recording"), ScreenText::plain("Keep recording")};
}

TEST(QtScreenQuestions, AnswersOnceAndFollowsNewWordsWhileOpen) {
    application();
    QWidget window;
    window.show();
    QtScreenQuestions questions;
    std::vector<bool> answers;

    questions.ask(&window, question("Stop early?"), [&](bool yes) { answers.push_back(yes); });
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    EXPECT_TRUE(questions.isOpen());
    EXPECT_EQ(box->text(), "Stop early?");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(buttonOf(box, QMessageBox::RejectRole)->text(), "Keep recording");

    auto finish = question("Finish?");
    finish.confirm = ScreenText::plain("Finish");
    questions.update(finish);
    EXPECT_EQ(box->text(), "Finish?");
    buttonOf(box, QMessageBox::DestructiveRole)->click();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_FALSE(questions.isOpen());

    questions.ask(&window, question("Stop early?"), [&](bool yes) { answers.push_back(yes); });
    QCoreApplication::processEvents();
    // The first, answered box may still be a child of the window, so the newest is taken from the
    // back.
    auto boxes = window.findChildren<QMessageBox*>();
    buttonOf(boxes.back(), QMessageBox::RejectRole)->click();
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));

    // Closed by the screen (the recording ended by itself): no answer at all.
    questions.ask(&window, question("Stop early?"), [&](bool yes) { answers.push_back(yes); });
    questions.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(questions.isOpen());
    EXPECT_EQ(answers.size(), 2u);
}

}  // namespace
}  // namespace tolvane
