// The keyboard of every screen in one place, offscreen: what Return does with the focus on each
// kind of control, where the focus starts when a screen opens, and where it goes when the control
// it is on goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/RecorderFlow.hpp"
#include "TolvaneMacCore/Recording/RecordingLimits.hpp"
#include "TolvaneMacCore/Update/RecorderUpdateFlow.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/NotesScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RootView.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenWidgets.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreenWidget.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"

namespace tolvane {
namespace {

using namespace screens;

// What the screens asked for, in order: events by name, and the calls of their other hooks.
struct Log {
    std::vector<std::string> lines;
    std::function<void(const FlowEvent&)> sink() {
        return [this](const FlowEvent& e) { lines.emplace_back(name(e)); };
    }
    std::function<void()> call(const std::string& what) {
        return [this, what] { lines.push_back(what); };
    }
};

std::string event(const FlowEvent& e) { return std::string(name(e)); }

class LoggedFeedback final : public FeedbackActions {
public:
    explicit LoggedFeedback(Log& log) : log_(log) {}
    void setAnswer(const std::string&, std::optional<std::int64_t>) override {}
    void setComment(const std::string&) override {}
    void submitNotes() override { log_.lines.push_back("submitNotes"); }
    void retryFeedback() override { log_.lines.push_back("retryFeedback"); }
    void loadQuestionnaire() override {}
    void setRaw(const std::string&, const std::string&) override {}
    void submitQuestionnaire() override { log_.lines.push_back("submitQuestionnaire"); }

private:
    Log& log_;
};

class NoQuestions final : public ScreenQuestions {
public:
    void ask(QWidget*, const ScreenQuestion&, std::function<void(bool)>) override {}
    void update(const ScreenQuestion&) override {}
    void close() override {}
    bool isOpen() const override { return false; }
};

SessionParameters session() {
    SessionParameters s;
    s.participationId = "p1";
    s.codeName = "XK4P2Q";
    s.gameName = "Moss Harbor";
    s.requiredMs = 1'800'000;
    ConsentRequest r;
    r.contextKey = "ctx";
    r.durationMinutes = 45;
    r.documents = {{"terms", "3", "Terms", URL::parse("https://example.test/terms")}};
    r.boxes = {{"b0", "I agree to be recorded."}, {"b1", "I agree to the terms."}};
    s.consent = r;
    return s;
}

Questionnaire form() {
    Questionnaire f;
    f.questions = {
        {"hours", true, "Hours played", QuestionnaireNumberRules{"0", "100", true}},
        {"stars", true, "How many stars?", QuestionnaireRatingRules{5}},
        {"platform", true, "What did you play with?",
         QuestionnaireOptionsRules{{{"pad", "Gamepad"}, {"keys", "Keyboard"}}}},
    };
    return f;
}

// One screen, made and drawn in one state, with what it needs kept alive beside it.
struct Screen {
    std::shared_ptr<void> keep;
    std::unique_ptr<QWidget> widget;
};

using Make = std::function<Screen(Log&)>;

template <class W>
W& as(QWidget& screen) {
    return dynamic_cast<W&>(screen);
}

Screen install(Log& log, InstallStep step) {
    auto w = std::make_unique<InstallScreenWidget>(
        InstallScreenWidget::Hooks{log.sink(), log.call("revealGames"), {}, {}});
    SessionParameters s = session();
    s.delivery = GameDeliveryInfo{"Moss Harbor.app", 52'428'800, 90'000'000, ""};
    w->render({s, step, std::nullopt, false, {}});
    return Screen{{}, std::move(w)};
}

// The recording screen a minute in: running, or paused half a minute ago (by the participant,
// or by itself as the game left the front).
Screen recording(Log& log, std::optional<PauseKind> paused) {
    auto questions = std::make_shared<NoQuestions>();
    auto w = std::make_unique<RecordingScreenWidget>(
        RecordingScreenWidget::Hooks{log.sink(),
                                     [&log](bool on) {
                                         if (on) log.lines.push_back("confirmStop");
                                     },
                                     [] { return std::int64_t{60'000}; }},
        *questions);
    RecordingScreen::Input in;
    in.stage = FlowStage::recording;
    in.session = session();
    in.timeline = RecordingTimeline(in.session->plan(0), in.session->pauseLimitMs(),
                                    RecordingLimits::bonusReminderIntervalMs);
    in.timeline->start(0);
    if (paused) {
        in.timeline->pause(30'000);
        in.pauseKind = paused;
    }
    in.gameName = "Moss Harbor";
    w->render(in, false);
    return Screen{questions, std::move(w)};
}

const std::vector<std::pair<std::string, Make>>& screensInStates() {
    static const std::vector<std::pair<std::string, Make>> all = {
        {"access code",
         [](Log& log) {
             auto w = std::make_unique<AccessCodeScreen>(AccessCodeScreen::Actions{
                 {}, [&log](const std::string& code) { log.lines.push_back("submit " + code); }});
             w->apply(AccessCodeModel::make({}), "XK4P2Q");
             return Screen{{}, std::move(w)};
         }},
        {"briefing",
         [](Log& log) {
             auto w = std::make_unique<BriefingScreen>(log.sink());
             w->apply(BriefingModel::make(session()));
             return Screen{{}, std::move(w)};
         }},
        {"consent",
         [](Log& log) {
             auto w = std::make_unique<ConsentScreen>(ConsentScreen::Actions{log.sink(), {}});
             const auto s = session();
             ConsentTicks ticks;
             ticks.set("b0", true, *s.consent);
             ticks.set("b1", true, *s.consent);
             w->apply(ConsentModel::make({s, ticks, false, false, {}}));
             return Screen{{}, std::move(w)};
         }},
        {"guide intro",
         [](Log& log) {
             auto w = std::make_unique<GuideScreenView>(
                 GuideScreenView::Actions{log.sink(), {}, {}, {}, {}});
             w->apply(GuideModel::make({GuideScreen{}, {}, {}}), std::nullopt, 180);
             return Screen{{}, std::move(w)};
         }},
        {"install ready", [](Log& log) { return install(log, InstallStep::ready); }},
        {"install installed", [](Log& log) { return install(log, InstallStep::installed); }},
        {"game picker",
         [](Log& log) {
             auto w = std::make_unique<GamePickerScreenWidget>(GamePickerScreenWidget::Hooks{
                 log.sink(), [] {},
                 [&log](const GamePickerScreen::Candidate& c) {
                     log.lines.push_back("choose " + std::to_string(c.processID));
                 }});
             GamePickerScreen::Input in;
             in.candidates = {{77, "com.tolvane.moss", "Moss Harbor"}};
             in.suggested = 77;
             w->render(in);
             return Screen{{}, std::move(w)};
         }},
        {"ready",
         [](Log& log) {
             auto w = std::make_unique<ReadyScreenWidget>(ReadyScreenWidget::Hooks{log.sink(), {}});
             w->render({FlowStage::ready, "Moss Harbor", session(), 0, 0, std::nullopt});
             return Screen{{}, std::move(w)};
         }},
        {"countdown",
         [](Log& log) {
             auto w = std::make_unique<ReadyScreenWidget>(ReadyScreenWidget::Hooks{log.sink(), {}});
             w->render({FlowStage::countdown, "Moss Harbor", session(), 2, 0, std::nullopt});
             return Screen{{}, std::move(w)};
         }},
        {"recording", [](Log& log) { return recording(log, std::nullopt); }},
        {"recording paused by itself",
         [](Log& log) { return recording(log, PauseKind::automatic); }},
        {"recording paused", [](Log& log) { return recording(log, PauseKind::manual); }},
        {"summary",
         [](Log& log) {
             auto w = std::make_unique<SummaryScreenWidget>(
                 SummaryScreenWidget::Hooks{log.sink(), log.call("reveal"), log.call("again")});
             SessionSummary s;
             s.durationMs = 725'000;
             s.filePath = "/data/clip-0001/recording.mp4";
             s.creditedMs = 725'000;
             s.requiredMs = 1'800'000;
             w->render({s, std::nullopt, false, true});
             return Screen{{}, std::move(w)};
         }},
        {"notes",
         [](Log& log) {
             auto feedback = std::make_shared<LoggedFeedback>(log);
             auto w = std::make_unique<NotesScreenWidget>(NotesScreenWidget::Hooks{log.sink()},
                                                          *feedback);
             w->render(NotesScreen::Input{});
             return Screen{feedback, std::move(w)};
         }},
        {"questionnaire",
         [](Log& log) {
             auto feedback = std::make_shared<LoggedFeedback>(log);
             auto w = std::make_unique<QuestionnaireScreenWidget>(
                 QuestionnaireScreenWidget::Hooks{log.sink()}, *feedback);
             QuestionnaireScreen::Input in;
             in.load.state = QuestionnaireScreen::Load::State::ready;
             in.form = form();
             w->render(in);
             return Screen{feedback, std::move(w)};
         }},
        {"done",
         [](Log& log) {
             auto feedback = std::make_shared<LoggedFeedback>(log);
             auto w = std::make_unique<DoneScreenWidget>(
                 DoneScreenWidget::Hooks{
                     log.sink(),
                     [&log](const URL& u) { log.lines.push_back("open " + u.absoluteString()); }},
                 *feedback);
             DeliveryFacts facts;
             facts.receiptId = "R-7F3A";
             facts.notesPending = true;
             facts.contactURL = URL::parse("https://varirode.example/contact");
             w->render({facts, std::nullopt, false});
             return Screen{feedback, std::move(w)};
         }},
        {"unavailable",
         [](Log& log) {
             auto w = std::make_unique<UnavailableScreen>(log.sink());
             w->apply(
                 UnavailableModel::make(unavailable_kind::Closed{CodeClosure::playWindowEnded}));
             return Screen{{}, std::move(w)};
         }},
    };
    return all;
}

Screen make(const std::string& which, Log& log) {
    for (const auto& [name, factory] : screensInStates()) {
        if (name == which) return factory(log);
    }
    ADD_FAILURE() << "no screen " << which;
    return {};
}

// The shown button titled `key` (the tests install no text table: every title reads as its key).
QWidget* titled(QWidget& screen, const std::string& key) {
    for (auto* b : screen.findChildren<QPushButton*>()) {
        if (b->text().toStdString() == key && b->isVisibleTo(&screen)) return b;
    }
    return nullptr;
}

template <class W>
QWidget* first(QWidget& screen) {
    for (auto* w : screen.findChildren<W*>()) {
        if (w->isVisibleTo(&screen) && w->isEnabled()) return w;
    }
    return nullptr;
}

// The first segment of the first rating on the screen.
QWidget* segment(QWidget& screen) {
    for (auto* b : screen.findChildren<QPushButton*>()) {
        if (b->isCheckable() && b->isVisibleTo(&screen)) return b;
    }
    return nullptr;
}

// The control a case names: "button:<title>", "field", "check", "list", "segment", or
// "screen" (the screen itself); null for "none" or when the screen has no such control.
QWidget* control(QWidget& screen, const std::string& spec) {
    if (spec.rfind("button:", 0) == 0) return titled(screen, spec.substr(7));
    if (spec == "field") return first<QLineEdit>(screen);
    if (spec == "check") return first<QCheckBox>(screen);
    if (spec == "list") return first<QListWidget>(screen);
    if (spec == "segment") return segment(screen);
    if (spec == "screen") return &screen;
    return nullptr;
}

// Shows the screen as the active window, so keys reach it, and puts the focus on `target` (the
// screen itself: no control has it).
void focusOn(QWidget& screen, QWidget* target) {
    screen.show();
    screen.activateWindow();
    QApplication::setActiveWindow(&screen);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    ASSERT_NE(target, nullptr);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == target; }));
}

const Qt::KeyboardModifiers none = Qt::NoModifier;

TEST(ScreenKeys, ReturnPressesTheFocusedButtonElseTheScreensMainAction) {
    test_support::offscreenApplication();
    Strings::install(Strings());
    struct Case {
        std::string screen;
        std::string focus;  // "button:<title>", "field", "check", "segment", "list", "screen"
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> expected;
    };
    const std::string back = event(flow_event::Back{});
    const std::vector<Case> cases = {
        // A focused button that goes back goes back, whatever the screen's main action is.
        {"briefing", "button:common.back", Qt::Key_Return, none, {back}},
        {"briefing", "button:common.back", Qt::Key_Enter, Qt::KeypadModifier, {back}},
        {"briefing", "button:common.back", Qt::Key_Return, Qt::ShiftModifier, {}},
        {"briefing", "screen", Qt::Key_Return, none, {event(flow_event::BriefingAccepted{})}},
        {"briefing",
         "button:code.continue",
         Qt::Key_Return,
         none,
         {event(flow_event::BriefingAccepted{})}},
        {"consent", "button:common.back", Qt::Key_Return, none, {back}},
        {"consent", "check", Qt::Key_Return, none, {event(flow_event::ConsentSubmitted{})}},
        {"guide intro", "button:common.back", Qt::Key_Return, none, {back}},
        {"guide intro", "screen", Qt::Key_Return, none, {event(flow_event::GuideWatchPressed{})}},
        {"install ready", "button:common.back", Qt::Key_Return, none, {back}},
        {"install ready", "screen", Qt::Key_Return, none, {event(flow_event::InstallPressed{})}},
        {"install installed", "button:common.back", Qt::Key_Return, none, {back}},
        {"install installed",
         "screen",
         Qt::Key_Enter,
         Qt::KeypadModifier,
         {event(flow_event::OpenGamePressed{})}},
        {"game picker", "button:common.back", Qt::Key_Return, none, {back}},
        {"game picker", "list", Qt::Key_Return, none, {"choose 77"}},
        {"ready", "button:ready.changeGame", Qt::Key_Return, none, {back}},
        {"ready", "screen", Qt::Key_Return, none, {event(flow_event::StartPressed{})}},
        // The countdown has no main action; its focused Cancel cancels.
        {"countdown", "screen", Qt::Key_Return, none, {}},
        {"countdown",
         "button:ready.cancel",
         Qt::Key_Return,
         none,
         {event(flow_event::CancelCountdown{})}},
        // Recording: no main action either; focused Stop asks, focused Pause pauses.
        {"recording", "button:rec.stop", Qt::Key_Return, none, {"confirmStop"}},
        {"recording",
         "button:rec.pause",
         Qt::Key_Return,
         none,
         {event(flow_event::PausePressed{})}},
        {"recording", "screen", Qt::Key_Return, none, {}},
        {"summary",
         "button:sum.done",
         Qt::Key_Return,
         none,
         {event(flow_event::SummaryDismissed{})}},
        {"summary", "screen", Qt::Key_Return, none, {}},
        // "Use another code" does what it says and sends nothing; a segment or a field sends.
        {"notes", "button:code.hold.other", Qt::Key_Return, none, {back}},
        {"notes", "segment", Qt::Key_Return, none, {"submitNotes"}},
        {"notes", "segment", Qt::Key_Return, Qt::ShiftModifier, {}},
        {"questionnaire", "button:code.hold.other", Qt::Key_Return, none, {back}},
        {"questionnaire", "field", Qt::Key_Return, none, {"submitQuestionnaire"}},
        {"questionnaire", "segment", Qt::Key_Return, none, {"submitQuestionnaire"}},
        {"done",
         "button:delivery.contact",
         Qt::Key_Return,
         none,
         {"open https://varirode.example/contact"}},
        {"done", "button:notes.retry", Qt::Key_Return, none, {"retryFeedback"}},
        {"done", "screen", Qt::Key_Return, none, {event(flow_event::DoneDismissed{})}},
        {"unavailable", "screen", Qt::Key_Return, none, {back}},
        // The code field submits Return itself; the screen adds nothing to it.
        {"access code", "field", Qt::Key_Return, none, {"submit XK4P2Q"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen + " / " + c.focus + " / " + std::to_string(c.key) + " " +
                     std::to_string(c.modifiers.toInt()));
        Log log;
        Screen screen = make(c.screen, log);
        ASSERT_TRUE(screen.widget);
        QWidget& w = *screen.widget;
        w.show();
        focusOn(w, control(w, c.focus));
        if (HasFatalFailure()) return;
        QTest::keyClick(QApplication::focusWidget(), c.key, c.modifiers);
        EXPECT_EQ(log.lines, c.expected);
    }
}

TEST(ScreenKeys, EachScreenStartsOnItsFirstInputElseItsMainButtonNeverOnBack) {
    test_support::offscreenApplication();
    Strings::install(Strings());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"access code", "field"},
        {"briefing", "button:code.continue"},
        {"consent", "check"},
        {"guide intro", "button:guide.watch"},
        {"install ready", "button:install.button"},
        {"install installed", "button:install.open"},
        {"game picker", "list"},
        {"ready", "button:rec.start"},
        {"countdown", "none"},  // only Cancel: nothing to start on
        // Stop asks before it acts: a key pressed as the screen opens, or as it comes in front
        // while the game is away, neither pauses nor keeps a pause the game's return would end.
        {"recording", "button:rec.stop"},
        {"recording paused by itself", "button:rec.stop"},
        {"recording paused", "button:rec.stop"},
        {"summary", "button:delivery.send"},
        {"notes", "segment"},
        {"questionnaire", "field"},
        {"done", "button:sum.done"},
        {"unavailable", "button:code.hold.other"},
    };
    for (const auto& [which, expected] : cases) {
        SCOPED_TRACE(which);
        Log log;
        Screen screen = make(which, log);
        ASSERT_TRUE(screen.widget);
        QWidget& w = *screen.widget;
        QWidget* want = control(w, expected);
        if (expected != "none") {
            ASSERT_NE(want, nullptr) << expected;
        }
        // Before the window is shown as after: the root view focuses a screen as soon as it is
        // made.
        EXPECT_EQ(screen_kit::startingFocus(&w), want);
        w.show();
        EXPECT_EQ(screen_kit::startingFocus(&w), want);
    }
}

// A screen of the later stages as the root view meets it: a row of Back, the main button Install
// and Help; below it a field and a second main button Open, which the screen shows later.
class FocusFixture final : public QWidget {
public:
    FocusFixture() {
        auto* layout = new QVBoxLayout(this);
        field = new QLineEdit;
        layout->addWidget(field);
        field->hide();
        bar = new QWidget;
        auto* row = new QHBoxLayout(bar);
        back = new QPushButton("Back");
        install = new QPushButton("Install");
        screen_kit::markProminent(install);
        help = new QPushButton("Help");
        for (QPushButton* b : {back.data(), install.data(), help.data()}) row->addWidget(b);
        layout->addWidget(bar);
        open = new QPushButton("Open");
        screen_kit::markProminent(open);
        layout->addWidget(open);
        open->hide();
    }

    // "Back", "Install", "Help", "Open", "field", or "screen" (the screen itself).
    QWidget* named(const std::string& name) {
        if (name == "field") return field;
        if (name == "screen") return this;
        for (QPushButton* b : {back.data(), install.data(), help.data(), open.data()}) {
            if (b && b->text().toStdString() == name) return b;
        }
        return nullptr;
    }

    QPointer<QLineEdit> field;
    QPointer<QWidget> bar;
    QPointer<QPushButton> back;
    QPointer<QPushButton> install;
    QPointer<QPushButton> help;
    QPointer<QPushButton> open;
};

std::string describe(const QWidget* focused) {
    if (!focused) return "nothing";
    const QString text = focused->property("text").toString();
    return std::string(focused->metaObject()->className()) +
           (text.isEmpty() ? "" : " \"" + text.toStdString() + "\"");
}

// Who put the focus on a control of the fixture, what then becomes of that control, and where the
// focus must be after it: back where the screen starts, with a focus change a screen reader
// announces, as soon as the control it is on can no longer hold it.
TEST(ScreenKeys, TheFocusLeavesAControlThatGoesForWhereTheScreenStarts) {
    test_support::offscreenApplication();
    Strings::install(Strings());
    enum class Placed {
        view,         // where the screen started
        tabAndBack,   // Tab to Help, Shift+Tab back to Install
        clickOnHelp,  // a click on Help
    };
    const std::map<Placed, const char*> placedBy = {{Placed::view, "the view"},
                                                    {Placed::tabAndBack, "Tab and back"},
                                                    {Placed::clickOnHelp, "a click on Help"}};
    using Change = std::function<void(FocusFixture&, QWidget * focused)>;
    const std::map<std::string, Change> changes = {
        {"nothing", [](FocusFixture&, QWidget*) {}},
        // The install screen's own way from one step to the next: every button hidden, the
        // focused one last, before the next ones show; Qt finds nowhere to move the focus to.
        {"hide every button",
         [](FocusFixture& f, QWidget* focused) {
             const std::vector<QWidget*> row = {f.back, f.install, f.help};
             for (QWidget* b : row) {
                 if (b != focused) b->hide();
             }
             focused->hide();
             for (QWidget* b : row) {
                 if (b != focused) b->show();
             }
             f.open->show();
         }},
        {"hide the row",
         [](FocusFixture& f, QWidget*) {
             f.bar->hide();
             f.open->show();
         }},
        {"disable",
         [](FocusFixture& f, QWidget* focused) {
             focused->setEnabled(false);
             f.open->show();
         }},
        {"disable the row",
         [](FocusFixture& f, QWidget*) {
             f.bar->setEnabled(false);
             f.open->show();
         }},
        {"delete",
         [](FocusFixture& f, QWidget* focused) {
             delete focused;
             f.open->show();
         }},
        {"show the field", [](FocusFixture& f, QWidget*) { f.field->show(); }},
    };
    struct Case {
        Placed placed;
        std::string change;
        std::string expected;  // see FocusFixture::named
        // Also when the screen changes on its own (its timer, its player), not in the window's
        // redraw: the view then looks at nothing but the focused control.
        bool alone = true;
    };
    const std::vector<Case> cases = {
        {Placed::view, "nothing", "Install"},
        {Placed::tabAndBack, "nothing", "Install"},
        {Placed::clickOnHelp, "nothing", "Help"},
        {Placed::view, "hide every button", "Open"},
        {Placed::tabAndBack, "hide every button", "Open"},
        {Placed::clickOnHelp, "hide every button", "Install"},
        {Placed::view, "hide the row", "Open"},
        {Placed::tabAndBack, "hide the row", "Open"},
        {Placed::clickOnHelp, "hide the row", "Open"},
        {Placed::view, "disable", "Open"},
        {Placed::tabAndBack, "disable", "Open"},
        {Placed::clickOnHelp, "disable", "Install"},
        {Placed::view, "disable the row", "Open"},
        {Placed::tabAndBack, "disable the row", "Open"},
        {Placed::clickOnHelp, "disable the row", "Open"},
        {Placed::view, "delete", "Open"},
        {Placed::tabAndBack, "delete", "Open"},
        {Placed::clickOnHelp, "delete", "Install"},
        // A better start shown later takes the focus only from where the view put it, at the
        // redraw.
        {Placed::view, "show the field", "field", false},
        {Placed::tabAndBack, "show the field", "Install", false},
        {Placed::clickOnHelp, "show the field", "Help", false},
    };
    // A session with nothing to install: the view reaches the game picker, a screen made
    // elsewhere, which here is the fixture.
    SessionParameters s = session();
    s.readiness = SessionReadiness::ready;
    s.consent.reset();
    RecorderFlow flow(PermissionSnapshot{true, MicrophoneState::authorized}, 3);
    flow.apply(flow_event::CodeRedeemed{s}, 0);
    flow.apply(flow_event::BriefingAccepted{}, 0);
    const RecorderUpdateFlow update("1.0.0");
    RootState state;
    state.flow = &flow;
    state.update = &update;
    const auto settle = [] {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };
    for (const Case& c : cases) {
        for (const bool redrawn : {true, false}) {
            if (!redrawn && !c.alone) continue;
            SCOPED_TRACE(std::string(placedBy.at(c.placed)) + " / " + c.change + " / " +
                         (redrawn ? "in a redraw" : "alone"));
            FocusFixture* fixture = nullptr;
            RootActions actions;
            actions.makeOtherScreen = [&fixture](ScreenKind) { return fixture = new FocusFixture; };
            // The screen opens in the active window, as every screen after the first does.
            RootView root(actions);
            root.resize(520, 400);
            root.show();
            root.activateWindow();
            QApplication::setActiveWindow(&root);
            ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
            root.apply(state);
            ASSERT_EQ(root.currentScreen(), ScreenKind::chooseGame);
            ASSERT_EQ(root.screenWidget(), fixture);
            ASSERT_TRUE(QTest::qWaitFor([&] {
                return QApplication::focusWidget() == fixture->install;
            })) << "the screen starts on "
                << describe(QApplication::focusWidget());
            switch (c.placed) {
                case Placed::view:
                    break;
                case Placed::tabAndBack:
                    QTest::keyClick(fixture->install, Qt::Key_Tab);
                    ASSERT_TRUE(QTest::qWaitFor(
                        [&] { return QApplication::focusWidget() == fixture->help; }));
                    QTest::keyClick(fixture->help, Qt::Key_Backtab);
                    break;
                case Placed::clickOnHelp:
                    QTest::mouseClick(fixture->help, Qt::LeftButton);
                    break;
            }
            QWidget* focused = c.placed == Placed::clickOnHelp
                                   ? static_cast<QWidget*>(fixture->help)
                                   : static_cast<QWidget*>(fixture->install);
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == focused; }));
            settle();
            ASSERT_EQ(QApplication::focusWidget(), focused);

            std::vector<QPointer<QWidget>> moves;
            const QObject watch;
            QObject::connect(qApp, &QApplication::focusChanged, &watch,
                             [&moves](QWidget*, QWidget* now) { moves.emplace_back(now); });
            // The window draws the root view, then the screens made elsewhere, in one pass.
            if (redrawn) root.apply(state);
            changes.at(c.change)(*fixture, focused);
            settle();
            QWidget* want = fixture->named(c.expected);
            ASSERT_NE(want, nullptr) << c.expected;
            EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == want; }))
                << "the focus is on " << describe(QApplication::focusWidget());
            settle();
            EXPECT_EQ(QApplication::focusWidget(), want);
            if (want != focused) {
                EXPECT_FALSE(moves.empty()) << "no focus change";
                if (!moves.empty()) {
                    EXPECT_EQ(moves.back(), want);
                }
            } else {
                EXPECT_TRUE(moves.empty());
            }
        }
    }
}

}  // namespace
}  // namespace tolvane
