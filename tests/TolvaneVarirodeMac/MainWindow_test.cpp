// The main window's binding: one participant's whole journey through the real window offscreen
// in each language (a picture of every screen on the way goes to
// <build>/screens/<language>/journey-NN-<screen>.png), the alerts and the stop confirmation
// through the questions seam, what it asks the workspace to show, the game picker's
// preselection, and the update gate after a refresh.
#include "TolvaneVarirodeMac/App/MainWindow.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacCore/Game/SteamInstall.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RootView.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreenWidget.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateSeam.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"
#include "tests/TolvaneVarirodeMac/WindowFakes.hpp"
#include "tests/TolvaneVarirodeMac/WindowJourney.hpp"

namespace tolvane::window_test {
namespace {

using Alert = ModalQuestions::Alert;

// Every text reads as its key.
QApplication& keysApplication() {
    QApplication& app = test_support::offscreenApplication();
    Strings::install(Strings());
    return app;
}

struct Rig {
    QApplication& app = keysApplication();
    std::shared_ptr<ScriptedQuestions> questions = std::make_shared<ScriptedQuestions>();
    WindowRig rig{questions};

    Rig() { rig.window->show(); }
    FlowModel& model() { return *rig.model; }
    QWidget* screen() { return rig.window->root().screenWidget(); }
    bool reach(FlowStage stage) {
        return QTest::qWaitFor([&] { return model().flow().stage() == stage; }, deadlineMs);
    }
    // Drawn on the next event pass after a change.
    void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Redeems the built-in session code and picks the test game, up to the recording.
    void record() {
        ASSERT_TRUE(reach(FlowStage::accessCode));
        model().submitCode("QZR418");
        ASSERT_TRUE(reach(FlowStage::briefing));
        model().send(flow_event::BriefingAccepted{});
        model().send(flow_event::GameChosen{rig.effects->game});
        model().send(flow_event::StartPressed{});
        ASSERT_TRUE(reach(FlowStage::recording));
        settle();
    }
};

// The DEV build's built-in platform, effects that answer as the real ones, and only clicks and
// typing on the screens, from the access code to the done screen.
TEST(WindowJourney, FromTheAccessCodeToTheDoneScreenByClicksAndTyping) {
    test_support::offscreenApplication();
    for (const std::string language : {"en", "pt", "es"}) {
        SCOPED_TRACE(language);
        useLanguage(language);
        WindowRig rig;
        walkJourney(rig, language, "journey");
        if (HasFatalFailure()) return;

        // What the platform and the effects were given on the way.
        EXPECT_EQ(rig.effects->calls,
                  (std::vector<std::string>{"startCapture", "stopCapture", "sendRecordings"}));
        ASSERT_EQ(rig.feedback->notes.size(), 1u);
        EXPECT_EQ(rig.feedback->notes[0].answers.size(), 7u);
        EXPECT_EQ(rig.feedback->notes[0].comment, "The harbour level felt long.");
        ASSERT_EQ(rig.feedback->answers.size(), 1u);
        EXPECT_EQ(rig.feedback->answers[0],
                  (QuestionnaireRawAnswers{{"hours", "12"}, {"stars", "4"}, {"pad", "pad"}}));
        EXPECT_EQ(
            rig.model->stageLog(),
            (std::vector<Stage>{Stage::accessCode, Stage::briefing, Stage::chooseGame, Stage::ready,
                                Stage::countdown, Stage::starting, Stage::recording,
                                Stage::stopping, Stage::summary, Stage::sending, Stage::notes,
                                Stage::questionnaire, Stage::done, Stage::accessCode}));
    }
}

// The same journey with the keyboard alone: the focus lands on each new screen, Tab reaches
// every control, Space presses and ticks, Return takes each screen's default button.
TEST(WindowJourney, FromTheAccessCodeToTheDoneScreenByKeysAlone) {
    test_support::offscreenApplication();
    for (const std::string language : {"en", "pt", "es"}) {
        SCOPED_TRACE(language);
        useLanguage(language);
        WindowRig rig;
        walkJourneyByKeys(rig, language, "keys");
        if (HasFatalFailure()) return;
        EXPECT_EQ(rig.effects->calls,
                  (std::vector<std::string>{"startCapture", "stopCapture", "sendRecordings"}));
        ASSERT_EQ(rig.feedback->notes.size(), 1u);
        EXPECT_EQ(rig.feedback->notes[0].answers.size(), 7u);
        EXPECT_EQ(rig.feedback->notes[0].comment, "The harbour level felt long.");
        ASSERT_EQ(rig.feedback->answers.size(), 1u);
        EXPECT_EQ(rig.feedback->answers[0],
                  (QuestionnaireRawAnswers{{"hours", "12"}, {"stars", "4"}, {"pad", "pad"}}));
    }
}

TEST(MainWindow, AlertsAreAskedOnceAndTheirAnswersReachTheFlowModel) {
    Rig t;
    ScriptedQuestions& q = *t.questions;
    t.settle();
    EXPECT_TRUE(q.alertsShown.empty());

    // Keep: the offer goes, nothing else happens; a redraw does not ask again.
    t.model().setDiscardOffer({"clip-a"});
    t.settle();
    t.model().setCodeText("QZR");
    t.settle();
    EXPECT_EQ(q.alertsShown[Alert::discard], 1);
    q.answerAlert(Alert::discard, false);
    t.settle();
    EXPECT_TRUE(t.model().discardOffer().empty());
    EXPECT_FALSE(t.model().mediaCleanupFailed());
    EXPECT_EQ(q.alertsShown[Alert::discard], 1);

    // Discard: the clip store is asked; with nothing left to remove it succeeds.
    t.model().setDiscardOffer({"clip-b"});
    t.settle();
    q.answerAlert(Alert::discard, true);
    t.settle();
    EXPECT_TRUE(t.model().discardOffer().empty());
    EXPECT_FALSE(t.model().mediaCleanupFailed());
    EXPECT_EQ(q.alertsShown[Alert::mediaCleanupFailed], 0);

    // Closing the cleanup alert lowers its flag.
    t.model().setMediaCleanupFailed(true);
    t.settle();
    ASSERT_TRUE(q.alertOpen(Alert::mediaCleanupFailed));
    q.answerAlert(Alert::mediaCleanupFailed, false);
    t.settle();
    EXPECT_FALSE(t.model().mediaCleanupFailed());

    // The game alert reveals the application folder while it has no "Games", then "Games".
    const MacPaths paths(std::string(BuildMetadata::devBundleId), t.rig.sandbox / "support");
    for (const bool games : {false, true}) {
        if (games) std::filesystem::create_directories(paths.games());
        t.model().setGameCleanupFailed(true);
        t.settle();
        ASSERT_TRUE(q.alertOpen(Alert::gameCleanupFailed));
        q.answerAlert(Alert::gameCleanupFailed, true);
        t.settle();
        EXPECT_FALSE(t.model().gameCleanupFailed());
    }
    t.model().setGameCleanupFailed(true);
    t.settle();
    q.answerAlert(Alert::gameCleanupFailed, false);  // "sum.done" reveals nothing
    EXPECT_EQ(t.rig.workspace->shown,
              (std::vector<std::filesystem::path>{paths.base, paths.games()}));
}

TEST(MainWindow, StopIsConfirmedThroughTheQuestionsAndTheSummaryRevealsTheFile) {
    Rig t;
    t.record();
    auto* recording = dynamic_cast<RecordingScreenWidget*>(t.screen());
    ASSERT_NE(recording, nullptr);

    // Cancelled: still recording, nothing stopped.
    QTest::mouseClick(recording->stopButton(), Qt::LeftButton);
    t.settle();
    ASSERT_TRUE(t.questions->isOpen());
    EXPECT_TRUE(t.model().confirmingStop());
    EXPECT_EQ(t.questions->stop->confirm.key, "stop.confirm");
    t.questions->answerStop(false);
    t.settle();
    EXPECT_FALSE(t.model().confirmingStop());
    EXPECT_EQ(t.model().flow().stage(), FlowStage::recording);
    EXPECT_EQ(t.questions->stopAsked, 1);

    QTest::mouseClick(recording->stopButton(), Qt::LeftButton);
    t.settle();
    ASSERT_TRUE(t.questions->isOpen());
    t.questions->answerStop(true);
    ASSERT_TRUE(t.reach(FlowStage::summary));
    t.settle();
    EXPECT_EQ(t.rig.effects->calls, (std::vector<std::string>{"startCapture", "stopCapture"}));

    // The file is shown while it exists; once it is gone, nothing is.
    auto* summary = dynamic_cast<SummaryScreenWidget*>(t.screen());
    ASSERT_NE(summary, nullptr);
    const std::filesystem::path file = t.rig.effects->clip.filePath;
    QTest::mouseClick(summary->revealButton(), Qt::LeftButton);
    std::filesystem::remove(file);
    QTest::mouseClick(summary->revealButton(), Qt::LeftButton);
    EXPECT_EQ(t.rig.workspace->shown, std::vector<std::filesystem::path>{file});
}

// The Steam instructions' links are the store's pages, not the platform's: both reach the
// desktop's opener unchanged.
TEST(MainWindow, SteamLinksOfTheInstallScreenReachTheOpener) {
    Rig t;
    ASSERT_TRUE(t.reach(FlowStage::accessCode));
    SessionParameters s;
    s.participationId = "part-1";
    s.codeName = "ABC123";
    s.gameName = "Example Game";
    s.requiredMs = 600'000;
    s.readiness = SessionReadiness::ready;
    s.isInstalled = false;
    const std::string store = "https://store.steampowered.com/app/570/";
    const std::string redeem =
        "https://store.steampowered.com/account/registerkey?key=AAAAA-BBBBB-CCCCC";
    s.steam = SteamInstall::from("steam", JSONValue::Object{{"steamAppId", "570"}},
                                 {"Open Steam", store, redeem});
    ASSERT_TRUE(s.steam);
    t.model().previewApply(flow_event::CodeSubmitted{"ABC123"});
    t.model().previewApply(flow_event::CodeRedeemed{s});
    t.model().previewApply(flow_event::BriefingAccepted{});
    ASSERT_TRUE(t.reach(FlowStage::install));
    t.settle();
    auto* install = dynamic_cast<InstallScreenWidget*>(t.screen());
    ASSERT_NE(install, nullptr);
    QTest::mouseClick(install->storeLink(), Qt::LeftButton);
    QTest::mouseClick(install->redeemLink(), Qt::LeftButton);
    EXPECT_EQ(*t.rig.opened, (std::vector<std::string>{store, redeem}));
}

TEST(MainWindow, ThePickerPreselectsTheSessionsGameOnEveryVisit) {
    Rig t;
    ASSERT_TRUE(t.reach(FlowStage::accessCode));
    t.model().submitCode("QZR418");
    ASSERT_TRUE(t.reach(FlowStage::briefing));
    t.model().send(flow_event::BriefingAccepted{});
    for (int visit = 1; visit <= 2; ++visit) {
        SCOPED_TRACE(visit);
        ASSERT_TRUE(t.reach(FlowStage::chooseGame));
        t.settle();
        auto* picker = dynamic_cast<GamePickerScreenWidget*>(t.screen());
        ASSERT_NE(picker, nullptr);
        // The second visit finds the list it had; the answer of its refresh changes nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker->useButton()->isEnabled(); }, deadlineMs));
        EXPECT_EQ(picker->selection(), WindowRig::gamePid);
        QTest::mouseClick(picker->useButton(), Qt::LeftButton);
        ASSERT_TRUE(t.reach(FlowStage::ready));
        t.settle();
        auto* ready = dynamic_cast<ReadyScreenWidget*>(t.screen());
        ASSERT_NE(ready, nullptr);
        QTest::mouseClick(ready->backButton(), Qt::LeftButton);  // "ready.changeGame"
    }
}

TEST(MainWindow, AVersionDemandGatesTheWindowAtItsNextRefresh) {
    Rig t;
    ASSERT_TRUE(t.reach(FlowStage::accessCode));
    t.settle();
    const auto update = MainWindow::updateOf(t.model());
    ASSERT_NE(update, nullptr);
    // The update model publishes nothing to the window: its once-a-second refresh reads it.
    update->require("99.0.0", t.model());
    EXPECT_FALSE(t.rig.window->root().updateGateShown());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return t.rig.window->root().updateGateShown(); }, deadlineMs));
    EXPECT_EQ(t.rig.window->root().currentScreen(), std::nullopt);
}

// The message boxes behind the seam: each alert's words and buttons, and which button
// is the action.
TEST(QtModalQuestions, EachAlertHasItsButtonsAndAnswersOnce) {
    keysApplication();
    struct Case {
        Alert alert;
        const char* title;
        const char* message;
        std::vector<std::string> buttons;
        std::optional<std::size_t> action;
        std::string focus;   // where the focus starts
        std::string cancel;  // what Escape answers
    };
    const std::vector<Case> cases = {
        {Alert::discard,
         "delivery.discardTitle",
         "delivery.discardBody",
         {"delivery.discard", "delivery.keep"},
         0,
         "delivery.keep",
         "delivery.keep"},
        {Alert::mediaCleanupFailed,
         "delivery.cleanupFailed",
         "",
         {"sum.done"},
         std::nullopt,
         "sum.done",
         "sum.done"},
        {Alert::gameCleanupFailed,
         "install.err.cleanup",
         "",
         {"install.reveal", "sum.done"},
         0,
         "install.reveal",
         "sum.done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        for (std::size_t pressed = 0; pressed < c.buttons.size(); ++pressed) {
            QWidget parent;
            QtModalQuestions questions;
            std::vector<bool> answers;
            questions.alert(&parent, c.alert, [&](bool action) { answers.push_back(action); });
            questions.alert(&parent, c.alert, [&](bool) { answers.push_back(false); });
            auto boxes = parent.findChildren<QMessageBox*>();
            ASSERT_EQ(boxes.size(), 1);  // asked again while open: still one
            QMessageBox* box = boxes.front();
            EXPECT_EQ(box->text().toStdString(), c.title);
            // A window of its own, named as its first line reads.
            EXPECT_EQ(box->windowTitle().toStdString(), c.title);
            EXPECT_EQ(box->informativeText().toStdString(), c.message);
            ASSERT_NE(box->defaultButton(), nullptr);
            EXPECT_EQ(box->defaultButton()->text().toStdString(), c.focus);
            ASSERT_NE(box->escapeButton(), nullptr);
            EXPECT_EQ(box->escapeButton()->text().toStdString(), c.cancel);
            std::vector<std::string> titles;
            QAbstractButton* target = nullptr;
            for (auto* b : box->buttons()) {
                titles.push_back(b->text().toStdString());
                if (b->text().toStdString() == c.buttons[pressed]) target = b;
            }
            std::sort(titles.begin(), titles.end());
            std::vector<std::string> expected = c.buttons;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(titles, expected);
            ASSERT_NE(target, nullptr);
            EXPECT_TRUE(questions.alertOpen(c.alert));
            target->click();
            EXPECT_FALSE(questions.alertOpen(c.alert));
            EXPECT_EQ(answers, std::vector<bool>{c.action == pressed});
        }
    }
}

// A question asked before the window is on the screen (the discard question at launch) waits
// for it, then opens over it with the focus on its answer; Escape gives the cancel answer.
TEST(QtModalQuestions, AQuestionAskedBeforeTheWindowShowsOpensOverItOnceItDoes) {
    keysApplication();
    QWidget window;
    window.resize(400, 300);
    QtModalQuestions questions;
    std::vector<bool> answers;
    questions.alert(&window, Alert::discard, [&](bool action) { answers.push_back(action); });
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    QCoreApplication::processEvents();
    EXPECT_FALSE(box->isVisible()) << "opened before its window";
    EXPECT_TRUE(questions.alertOpen(Alert::discard));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->isVisible(); }, deadlineMs));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->windowHandle()->transientParent(), window.windowHandle());
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() != nullptr; }));
    EXPECT_EQ(QApplication::focusWidget()->property("text").toString().toStdString(),
              "delivery.keep");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(questions.alertOpen(Alert::discard));
}

}  // namespace
}  // namespace tolvane::window_test
