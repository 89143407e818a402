#pragma once

// One participant's whole way through the real window by clicks and typing, from the access
// code to the done screen, with a picture of every screen on the way. Shared by the offscreen
// journey and the one that records the test game on the desktop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <locale>

#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/NotesScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RootView.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreenWidget.hpp"
#include "tests/TolvaneVarirodeMac/AccessibleScreens.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"
#include "tests/TolvaneVarirodeMac/WindowFakes.hpp"

namespace tolvane::window_test {

using Stage = FlowStage;

// Generous: a loaded machine may take seconds for one worker thread's answer.
inline constexpr int deadlineMs = 60'000;

inline void useLanguage(const std::string& language) {
    Strings::install(
        Strings::load(std::filesystem::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac/Resources",
                      language, std::locale::classic()));
}

inline QString text(const char* key) { return QString::fromStdString(tr(key)); }

// The shown, enabled button of `screen` titled with the text of `key`: the journey presses
// what the participant reads.
inline QAbstractButton* button(QWidget* screen, const char* key) {
    for (auto* b : screen->findChildren<QAbstractButton*>()) {
        if (b->text() == text(key) && b->isVisibleTo(screen->window()) && b->isEnabled()) return b;
    }
    return nullptr;
}

class Walk {
public:
    Walk(WindowRig& rig, std::string language, std::string prefix = "journey")
        : rig_(rig), language_(std::move(language)), prefix_(std::move(prefix)) {}

    Stage stage() const { return rig_.model->flow().stage(); }
    QWidget* screen() const { return rig_.window->root().screenWidget(); }

    // Waits until the flow stands on `stage` and the window has drawn it.
    void reach(Stage stage) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return this->stage() == stage; }, deadlineMs))
            << "waiting for " << flow_stage::rawValue(stage) << ", still on "
            << flow_stage::rawValue(this->stage());
        QCoreApplication::processEvents();
    }
    template <class Done>
    void until(Done done, const char* what) {
        ASSERT_TRUE(QTest::qWaitFor(done, deadlineMs)) << what;
    }

    void picture(const std::string& what) {
        QWidget& window = *rig_.window;
        window.adjustSize();
        window.resize(window.size().expandedTo(window.minimumSizeHint()).expandedTo({520, 0}));
        QCoreApplication::processEvents();
        save(window, what);
    }
    void save(QWidget& widget, const std::string& what) {
        // Two digits at least; a std::string fits any count.
        std::string number = std::to_string(++pictures_);
        if (number.size() < 2) number.insert(0, 1, '0');
        const std::filesystem::path dir = std::filesystem::path(TOLVANE_SCREENS_DIR) / language_;
        std::filesystem::create_directories(dir);
        const auto file = dir / (prefix_ + "-" + number + "-" + what + ".png");
        EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
        test_support::expectAccessible(widget, file.filename().string());
    }

    void click(const char* key) {
        QAbstractButton* b = nullptr;
        until([&] { return (b = button(screen(), key)) != nullptr; }, key);
        if (b) QTest::mouseClick(b, Qt::LeftButton);
    }

private:
    WindowRig& rig_;
    std::string language_;
    std::string prefix_;
    int pictures_ = 0;
};

inline Questionnaire shortForm() {
    Questionnaire form;
    form.intro = "Three questions about the session.";
    form.questions = {
        {"hours", true, "Hours played last week", QuestionnaireNumberRules{"0", "100", true}},
        {"stars", true, "How many stars?", QuestionnaireRatingRules{5}},
        {"pad", true, "What did you play with?",
         QuestionnaireOptionsRules{{{"pad", "Gamepad"}, {"keys", "Keyboard"}}}},
    };
    return form;
}

inline DeliveryFacts received(bool notes, bool questionnaire) {
    DeliveryFacts facts;
    facts.receiptId = "RCPT-7Q2";
    facts.acceptedActiveMs = 65'000;
    facts.minimumActiveMs = 60'000;
    facts.minimumReached = true;
    facts.uploaded = 1;
    facts.submitted = true;
    facts.needsNotes = notes;
    facts.needsQuestionnaire = questionnaire;
    return facts;
}

// Walks `rig` from the access code to the done screen and back to the access code;
// `whileRecording` runs once the recording screen shows, before the stop.
inline void walkJourney(WindowRig& rig, const std::string& language, const std::string& prefix,
                        const std::function<void()>& whileRecording = {}) {
    rig.effects->facts = received(true, true);
    rig.feedback->afterNotes = received(false, true);
    rig.feedback->afterQuestionnaire = received(false, false);
    rig.feedback->form = shortForm();
    Walk walk(rig, language, prefix);
    rig.window->show();

    // Access code: typed with a look-alike letter and a separator, then continue.
    walk.reach(Stage::accessCode);
    auto* field = walk.screen()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "qzr-4I8");
    walk.until([&] { return rig.model->codeText() == "QZR418"; }, "the code as typed");
    walk.picture("access-code");
    walk.click("code.continue");

    walk.reach(Stage::briefing);
    walk.picture("briefing");
    walk.click("code.continue");

    // The test game runs and is suggested; the picker preselects it.
    walk.reach(Stage::chooseGame);
    auto* picker = dynamic_cast<GamePickerScreenWidget*>(walk.screen());
    ASSERT_NE(picker, nullptr);
    walk.until([&] { return picker->useButton()->isEnabled(); }, "the game preselected");
    walk.picture("choose-game");
    walk.click("game.use");

    walk.reach(Stage::ready);
    walk.picture("ready");
    auto* ready = dynamic_cast<ReadyScreenWidget*>(walk.screen());
    ASSERT_NE(ready, nullptr);
    walk.click("rec.start");
    walk.reach(Stage::countdown);
    EXPECT_EQ(walk.screen(), ready);  // the countdown keeps the ready screen
    walk.picture("countdown");

    // Recording: stop, and confirm in the window's own question.
    walk.reach(Stage::recording);
    auto* recording = dynamic_cast<RecordingScreenWidget*>(walk.screen());
    ASSERT_NE(recording, nullptr);
    walk.picture("recording");
    if (whileRecording) whileRecording();
    walk.click("rec.stop");
    QMessageBox* box = nullptr;
    walk.until(
        [&] {
            box = rig.window->findChild<QMessageBox*>();
            return box && box->isVisible();
        },
        "the stop confirmation");
    ASSERT_NE(box, nullptr);
    walk.save(*box, "stop-confirmation");
    QAbstractButton* confirm = nullptr;
    for (auto* b : box->buttons()) {
        if (box->buttonRole(b) == QMessageBox::DestructiveRole) confirm = b;
    }
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);

    walk.reach(Stage::summary);
    auto* summary = dynamic_cast<SummaryScreenWidget*>(walk.screen());
    ASSERT_NE(summary, nullptr);
    walk.picture("summary");
    // The built-in platform cannot send recordings, so its summary offers no send button;
    // the journey sends what that button sends.
    EXPECT_FALSE(summary->sendButton()->isVisibleTo(rig.window.get()));
    rig.model->send(flow_event::SendPressed{});
    rig.window->render();
    ASSERT_EQ(walk.stage(), Stage::sending);
    walk.picture("sending");

    // Notes: every item rated, a comment typed, then send.
    walk.reach(Stage::notes);
    auto* notes = dynamic_cast<NotesScreenWidget*>(walk.screen());
    ASSERT_NE(notes, nullptr);
    for (std::size_t item = 0; item < 7; ++item) {
        QPushButton* segment = notes->segment(item, 4);
        ASSERT_NE(segment, nullptr) << item;
        QTest::mouseClick(segment, Qt::LeftButton);
    }
    QTest::keyClicks(notes->comment(), "The harbour level felt long.");
    walk.until([&] { return notes->sendButton()->isEnabled(); }, "notes ready to send");
    walk.picture("notes");
    walk.click("notes.send");

    // Questionnaire: the form loads when the screen appears; each answer typed or clicked.
    walk.reach(Stage::questionnaire);
    auto* form = dynamic_cast<QuestionnaireScreenWidget*>(walk.screen());
    ASSERT_NE(form, nullptr);
    walk.until([&] { return form->editor("hours") != nullptr; }, "the form loaded");
    QTest::keyClicks(form->editor("hours")->number, "12");
    QTest::mouseClick(form->editor("stars")->rating.buttons[3], Qt::LeftButton);
    QComboBox* options = form->editor("pad")->options;
    options->setFocus();
    QTest::keyClick(options, Qt::Key_Down);
    walk.until([&] { return form->sendButton()->isEnabled(); }, "answers ready to send");
    walk.picture("questionnaire");
    walk.click("quest.send");

    walk.reach(Stage::done);
    auto* done = dynamic_cast<DoneScreenWidget*>(walk.screen());
    ASSERT_NE(done, nullptr);
    walk.until([&] { return done->receipt()->text().contains("RCPT-7Q2"); }, "the receipt");
    walk.picture("done");
    walk.click("sum.done");
    walk.reach(Stage::accessCode);
}

// ---- the same way with the keyboard alone ----

// Presses `key` on the control with the keyboard focus, or on `window` when none has it.
inline void press(QWidget* window, Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : window, key);
}

// Presses Tab until `target` has the focus; false when it never gets it within 80 presses.
inline bool tabTo(QWidget* window, QWidget* target) {
    for (int i = 0; i < 80 && QApplication::focusWidget() != target; ++i) {
        press(window, Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
}

// Reaches a segment of a rating as a keyboard does: Tab enters the rating (once, at whichever
// segment holds its place in the tab order), the arrow keys move along it.
inline bool tabToSegment(QWidget* window, const std::vector<QPushButton*>& segments,
                         QPushButton* target) {
    const auto inRating = [&] {
        return std::find(segments.begin(), segments.end(), QApplication::focusWidget()) !=
               segments.end();
    };
    for (int i = 0; i < 80 && !inRating(); ++i) press(window, Qt::Key_Tab);
    for (std::size_t i = 0; i < segments.size() && QApplication::focusWidget() != target; ++i) {
        press(window, Qt::Key_Right);
    }
    return QApplication::focusWidget() == target;
}

// Walks `rig` from the access code to the done screen with Tab, Space, Return, arrows and typing
// only: no mouse click anywhere.
inline void walkJourneyByKeys(WindowRig& rig, const std::string& language,
                              const std::string& prefix) {
    rig.effects->facts = received(true, true);
    rig.feedback->afterNotes = received(false, true);
    rig.feedback->afterQuestionnaire = received(false, false);
    rig.feedback->form = shortForm();
    Walk walk(rig, language, prefix);
    QWidget* window = rig.window.get();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // Each screen opens on its first control that takes input, else on its main button; never
    // on one that goes back.
    const auto startsOn = [&](const std::function<QWidget*()>& control, const char* what) {
        const bool on = QTest::qWaitFor(
            [&] { return control() && QApplication::focusWidget() == control(); }, deadlineMs);
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(on) << what << "; the focus is on "
                        << (focused == walk.screen()
                                ? "the screen itself"
                                : (focused ? focused->metaObject()->className() : "nothing"))
                        << " \""
                        << (focused ? focused->property("text").toString().toStdString() : "")
                        << "\"";
    };

    // A new screen takes the focus, so typing and Return reach it at once.
    walk.reach(Stage::accessCode);
    auto* field = walk.screen()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    walk.until([&] { return QApplication::focusWidget() == field; }, "the code field focused");
    QTest::keyClicks(field, "qzr-4I8");
    walk.until([&] { return rig.model->codeText() == "QZR418"; }, "the code as typed");
    walk.picture("access-code");
    press(window, Qt::Key_Return);

    walk.reach(Stage::briefing);
    startsOn([&] { return button(walk.screen(), "code.continue"); },
             "the briefing on its continue button");
    walk.picture("briefing");
    press(window, Qt::Key_Return);

    walk.reach(Stage::chooseGame);
    auto* picker = dynamic_cast<GamePickerScreenWidget*>(walk.screen());
    ASSERT_NE(picker, nullptr);
    walk.until([&] { return picker->useButton()->isEnabled(); }, "the game preselected");
    startsOn([&] { return picker->list(); }, "the picker on its list");
    walk.picture("choose-game");
    press(window, Qt::Key_Return);

    walk.reach(Stage::ready);
    auto* ready = dynamic_cast<ReadyScreenWidget*>(walk.screen());
    ASSERT_NE(ready, nullptr);
    startsOn([&] { return ready->startButton(); }, "the ready screen on its start button");
    walk.picture("ready");
    press(window, Qt::Key_Return);

    // Recording: it opens on "stop", which Return presses; the question's own buttons by Tab
    // and Space.
    walk.reach(Stage::recording);
    auto* recording = dynamic_cast<RecordingScreenWidget*>(walk.screen());
    ASSERT_NE(recording, nullptr);
    startsOn([&] { return recording->stopButton(); }, "the recording screen on its stop button");
    walk.picture("recording");
    QAbstractButton* stop = nullptr;
    walk.until([&] { return (stop = button(walk.screen(), "rec.stop")) != nullptr; }, "stop");
    ASSERT_EQ(QApplication::focusWidget(), stop);
    press(window, Qt::Key_Return);
    QPointer<QMessageBox> box;
    walk.until(
        [&] {
            box = rig.window->findChild<QMessageBox*>();
            return box && box->isVisible();
        },
        "the stop confirmation");
    ASSERT_NE(box, nullptr);
    QAbstractButton* confirm = nullptr;
    for (auto* b : box->buttons()) {
        if (box->buttonRole(b) == QMessageBox::DestructiveRole) confirm = b;
    }
    ASSERT_NE(confirm, nullptr);
    // Stopping ends the recording: the question opens on keeping it.
    startsOn([&] { return box->escapeButton(); }, "the question on its cancel answer");
    EXPECT_EQ(box->buttonRole(box->escapeButton()), QMessageBox::RejectRole);
    ASSERT_TRUE(tabTo(box, confirm));
    press(box, Qt::Key_Space);

    walk.reach(Stage::summary);
    // A desktop hands the activation back to the window when the question closes; Qt's
    // offscreen platform does not.
    walk.until([&] { return !box || !box->isVisible(); }, "the question closed");
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    walk.picture("summary");
    // As by clicks: the built-in platform offers no send button; the journey sends its event.
    rig.model->send(flow_event::SendPressed{});
    rig.window->render();

    // Notes: each item rated by Tab and Space, the comment typed, Tab out, Return sends.
    walk.reach(Stage::notes);
    auto* notes = dynamic_cast<NotesScreenWidget*>(walk.screen());
    ASSERT_NE(notes, nullptr);
    walk.until([&] { return notes->segment(0, 4)->isVisibleTo(window); }, "the notes shown");
    startsOn([&] { return notes->rating(0).buttons.front(); }, "the notes on their first rating");
    for (std::size_t item = 0; item < 7; ++item) {
        QPushButton* segment = notes->segment(item, 4);
        ASSERT_TRUE(tabToSegment(window, notes->rating(item).buttons, segment)) << item;
        press(window, Qt::Key_Space);
        walk.until([&] { return segment->isChecked(); }, "the rating shown");
    }
    ASSERT_TRUE(tabTo(window, notes->comment()));
    QTest::keyClicks(notes->comment(), "The harbour level felt long.");
    press(window, Qt::Key_Tab);
    walk.until([&] { return notes->sendButton()->isEnabled(); }, "notes ready to send");
    walk.picture("notes");
    press(window, Qt::Key_Return);

    // Questionnaire: Tab to each answer; the option chosen with the arrow key.
    walk.reach(Stage::questionnaire);
    auto* form = dynamic_cast<QuestionnaireScreenWidget*>(walk.screen());
    ASSERT_NE(form, nullptr);
    walk.until(
        [&] {
            return form->editor("hours") != nullptr &&
                   form->editor("hours")->number->isVisibleTo(window);
        },
        "the form shown");
    startsOn([&] { return form->editor("hours")->number; },
             "the questionnaire on its first answer");
    QTest::keyClicks(form->editor("hours")->number, "12");
    const auto& stars = form->editor("stars")->rating.buttons;
    ASSERT_TRUE(tabToSegment(window, stars, stars[3]));
    press(window, Qt::Key_Space);
    ASSERT_TRUE(tabTo(window, form->editor("pad")->options));
    press(window, Qt::Key_Down);
    walk.until([&] { return form->sendButton()->isEnabled(); }, "answers ready to send");
    walk.picture("questionnaire");
    press(window, Qt::Key_Return);

    walk.reach(Stage::done);
    auto* done = dynamic_cast<DoneScreenWidget*>(walk.screen());
    ASSERT_NE(done, nullptr);
    walk.until([&] { return done->receipt()->text().contains("RCPT-7Q2"); }, "the receipt");
    startsOn([&] { return done->doneButton(); }, "the receipt on its done button");
    walk.picture("done");
    press(window, Qt::Key_Return);
    walk.reach(Stage::accessCode);
}

}  // namespace tolvane::window_test
