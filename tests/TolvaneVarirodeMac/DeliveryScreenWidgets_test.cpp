// The screen widgets offscreen: what each control sends, and a picture of every screen state
// in each language under <build>/screens/<language>/<screen>-<state>.png.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <filesystem>
#include <locale>
#include <tuple>

#include "TolvaneMacCore/Recording/RecordingLimits.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/NotesScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/SendScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreenWidget.hpp"
#include "tests/TolvaneVarirodeMac/AccessibleScreens.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"

namespace tolvane {
namespace {

// Each test calls this first, because Qt needs an application object before the first widget is
// constructed.
QApplication& application() { return test_support::offscreenApplication(); }

// Number punctuation for a locale. With ',' as the point and '.' as the group separator, 52428800
// is written 52.428.800.
struct Separators : std::numpunct<char> {
    Separators(char point, char group) : point_(point), group_(group) {}
    char do_decimal_point() const override { return point_; }
    char do_thousands_sep() const override { return group_; }
    // One character whose value is 3, not the digit '3'. The library reads it as a group size and
    // repeats it, which gives groups of three digits.
    std::string do_grouping() const override { return "\3"; }
    char point_, group_;
};

// Installs the bundle's table of `language` with its number separators.
void useLanguage(const std::string& language) {
    // Every language but English gets the decimal comma and the grouping point; a new language
    // with other habits needs its own case here.
    const bool comma = language != "en";
    // The locale takes ownership of the facet and deletes it with its last copy, so the `new`
    // needs no matching delete. Only the number punctuation differs from the classic locale.
    std::locale locale(std::locale::classic(),
                       new Separators(comma ? ',' : '.', comma ? '.' : ','));
    // Each test calls this or useKeys() before it constructs a widget, so no test depends on the
    // table an earlier one left installed.
    Strings::install(
        Strings::load(std::filesystem::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac/Resources",
                      language, locale));
}
// An empty table: every text reads as its key.
void useKeys() { Strings::install(Strings()); }

// Each entry needs a table in the Resources folder and gets its own folder of pictures.
const std::vector<std::string> languages = {"en", "pt", "es"};

// Every visible text of `screen`; a dotted lower-case word alone is a key the table lacks.
std::vector<std::string> untranslated(QWidget& screen) {
    // Finds "rec.pause" or "stop.messageEarly" standing alone or between spaces. "Moss Harbor.app"
    // does not match because of its capital, nor does "recording.mp4" because of its digit, so
    // ordinary file names pass.
    static const QRegularExpression keyLike("(^|\\s)[a-z]+(\\.[a-zA-Z_]+)+($|\\s)");
    std::vector<std::string> found;
    const auto check = [&](QWidget* w, const QString& text) {
        // Asks whether the control would be seen inside the screen, so texts of controls hidden in
        // the present state are left out.
        if (w->isVisibleTo(&screen) && keyLike.match(text).hasMatch()) {
            found.push_back(text.toStdString());
        }
    };
    for (auto* label : screen.findChildren<QLabel*>()) check(label, label->text());
    for (auto* button : screen.findChildren<QAbstractButton*>()) check(button, button->text());
    for (auto* box : screen.findChildren<QComboBox*>()) {
        // Looks at every entry and not only the current one, since the open list shows them all.
        for (int i = 0; i < box->count(); ++i) check(box, box->itemText(i));
    }
    return found;
}

// Lays the screen out at its own size and saves its picture; fails on a missing text.
void picture(QWidget& screen, const std::string& language, const std::string& name) {
    // Takes the larger of the two sizes in each direction, so a minimum larger than the hint still
    // counts.
    screen.resize(screen.sizeHint().expandedTo(screen.minimumSize()));
    screen.show();
    // Handling one round of events can post the next, for instance a layout after a show, so a
    // single pass may leave the picture unfinished.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const std::filesystem::path dir = std::filesystem::path(TOLVANE_SCREENS_DIR) / language;
    std::filesystem::create_directories(dir);
    // The name must be unique within a language: a second state with the same name would overwrite
    // the first picture.
    const std::string file = (dir / (name + ".png")).string();
    EXPECT_TRUE(screen.grab().save(QString::fromStdString(file))) << file;
    test_support::expectAccessible(screen, language + "/" + name);
    // Compared with an empty list and not just counted, so that a failure prints the keys that
    // were found.
    EXPECT_EQ(untranslated(screen), std::vector<std::string>{}) << language << " " << name;
}

// True also before the window itself is shown; false once the control, or a parent of it inside
// the window, is hidden.
bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

// Shows the screen as the window the participant types into: key presses reach its shortcuts
// only while its window is the active one.
void activate(QWidget& screen) {
    // The order matters: a window has to be shown before it can become the active one, and the
    // wait at the end runs the event loop until it is or the time is up.
    screen.show();
    screen.activateWindow();
    QApplication::setActiveWindow(&screen);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&screen));
}

// Collects what a screen sends, in order. sink() captures `this`, so the object must stay where it
// is and outlive the widget; the tests declare it first for that reason.
struct Events {
    std::vector<FlowEvent> sent;
    std::function<void(const FlowEvent&)> sink() {
        return [this](const FlowEvent& e) { sent.push_back(e); };
    }
};

// Answers the stop confirmation for the test.
class FakeQuestions final : public ScreenQuestions {
public:
    // Only stores the question and its callback. Nothing is answered until the test calls reply(),
    // so a test can look at the open question or change the time in between.
    void ask(QWidget*, const ScreenQuestion& q, std::function<void(bool)> answered) override {
        // Counts openings only. update() leaves it alone, which lets a test tell a question with
        // new words from one asked again.
        ++asked;
        current = q;
        answer = std::move(answered);
    }
    void update(const ScreenQuestion& q) override { current = q; }
    // Drops the callback without calling it, so a question that is taken away counts as neither
    // confirmed nor cancelled.
    void close() override {
        current.reset();
        answer = nullptr;
    }
    bool isOpen() const override { return current.has_value(); }
    // Plays the participant's answer. A question must be open: calling an empty std::function
    // throws.
    void reply(bool confirmed) {
        // The callback is moved out and the question cleared before the call, because the callback
        // may render the screen again and must then find the question closed.
        auto a = std::move(answer);
        current.reset();
        a(confirmed);
    }

    int asked = 0;
    // Empty means that no question is open; isOpen() relies on this alone.
    std::optional<ScreenQuestion> current;
    std::function<void(bool)> answer;
};

class FakeFeedback final : public FeedbackActions {
public:
    // Like the other methods here, writes the call down as one string, so a single comparison
    // checks which calls came, with what values and in which order. Nothing flows back to the
    // screen: the test has to change the input and render it to play the model.
    void setAnswer(const std::string& id, std::optional<std::int64_t> rating) override {
        calls.push_back("setAnswer " + id + " " + (rating ? std::to_string(*rating) : "none"));
    }
    void setComment(const std::string& comment) override {
        calls.push_back("setComment " + comment);
    }
    void submitNotes() override { calls.push_back("submitNotes"); }
    void retryFeedback() override { calls.push_back("retryFeedback"); }
    void loadQuestionnaire() override { calls.push_back("loadQuestionnaire"); }
    // The text comes last and unaltered, so a cleared answer reads "setRaw mood " with the space
    // at its end.
    void setRaw(const std::string& id, const std::string& text) override {
        calls.push_back("setRaw " + id + " " + text);
    }
    void submitQuestionnaire() override { calls.push_back("submitQuestionnaire"); }
    std::vector<std::string> calls;
};

SessionParameters session() {
    SessionParameters s;
    s.gameName = "Moss Harbor";
    // 1'800'000 ms are the 30:00 that the stop question shows.
    s.requiredMs = 1'800'000;
    return s;
}

// Starts at 0 on the same millisecond scale as the tests' `now`, so without a pause `now` is also
// the recorded time.
RecordingTimeline timeline(const SessionParameters& s) {
    RecordingTimeline t(s.plan(0), s.pauseLimitMs(), RecordingLimits::bonusReminderIntervalMs);
    t.start(0);
    return t;
}

// Gives the same key for every notice, so these tests do not depend on how the shared notices are
// worded.
const SharedNoticeText sharedNotice = [](const FlowNotice&) {
    return ScreenText::of("code.err.failed");
};

TEST(RecordingScreenWidget, PausesAndStopsThroughTheConfirmation) {
    application();
    useKeys();
    Events events;
    FakeQuestions questions;
    // The widget's clock reads this variable by reference; the test moves time by assigning to it.
    std::int64_t now = 725'000;
    bool confirming = false;
    // The confirmation callback has to render the widget, but is written before the widget exists.
    // The pointer is filled right after construction, before the first click can use it.
    RecordingScreenWidget* screen = nullptr;
    RecordingScreen::Input in;
    in.stage = FlowStage::recording;
    in.session = session();
    in.timeline = timeline(*in.session);
    in.gameName = "Moss Harbor";
    RecordingScreenWidget widget({events.sink(),
                                  [&](bool on) {
                                      // Plays the widget's owner: it keeps whether the question is
                                      // open and passes that back through render(), from inside
                                      // the click or the reply.
                                      confirming = on;
                                      screen->render(in, confirming);
                                  },
                                  [&] { return now; }},
                                 questions);
    screen = &widget;
    widget.render(in, false);
    widget.show();

    EXPECT_EQ(widget.pauseButton()->text(), "rec.pause");
    widget.pauseButton()->click();
    EXPECT_EQ(events.sent, std::vector<FlowEvent>{flow_event::PausePressed{}});

    widget.stopButton()->click();
    ASSERT_TRUE(questions.current);
    EXPECT_EQ(questions.current->title, ScreenText::of("stop.title"));
    // 725'000 ms are 725 seconds, which is 12 minutes and 5 seconds. That is less than the 30:00
    // required, so the wording is the early one.
    EXPECT_EQ(questions.current->message, ScreenText::of("stop.messageEarly", "12:05", "30:00"));
    // The nominal length is reached while the question is open: its words follow at the next
    // quarter-second refresh.
    now = 1'800'000;
    widget.refresh();
    // Still one opening: the refresh changed the words of the open question and did not ask a
    // second time.
    EXPECT_EQ(questions.asked, 1);
    EXPECT_EQ(questions.current->title, ScreenText::of("stop.titleFinish"));
    EXPECT_EQ(questions.current->confirm, ScreenText::of("rec.finish"));
    EXPECT_EQ(widget.stopButton()->text(), "rec.finish");

    questions.reply(true);
    EXPECT_FALSE(confirming);
    // `sent` also holds the earlier pause, so only the last event is compared.
    EXPECT_EQ(events.sent.back(), FlowEvent{flow_event::StopConfirmed{}});

    // Cancelled, nothing is sent; a recording that ends by itself takes the question away.
    const auto before = events.sent.size();
    widget.stopButton()->click();
    questions.reply(false);
    EXPECT_EQ(events.sent.size(), before);
    widget.stopButton()->click();
    ASSERT_TRUE(questions.isOpen());
    in.stage = FlowStage::stopping;
    // Passes false directly, without going through the callback: the screen itself has to close
    // the question when the stage leaves the recording.
    widget.render(in, false);
    EXPECT_FALSE(questions.isOpen());
    EXPECT_FALSE(shown(widget.stopButton()));
    EXPECT_FALSE(shown(widget.pauseButton()));
}

TEST(InstallScreenWidget, ButtonsSendTheirEventsAndReturnInstalls) {
    application();
    useKeys();
    Events events;
    int reveals = 0;
    std::vector<std::string> links;
    InstallScreenWidget widget({events.sink(), [&] { ++reveals; },
                                [&](const URL& u) { links.push_back(u.absoluteString()); },
                                sharedNotice});
    SessionParameters s = session();
    // A delivery makes this an installation by the application; the pictures below also draw the
    // other kind, by way of Steam steps.
    s.delivery = GameDeliveryInfo{"Moss Harbor.app", 52'428'800, 90'000'000, ""};
    InstallScreen::Input in{s, InstallStep::ready, std::nullopt, false, {}};
    widget.render(in);
    activate(widget);
    // No control has the focus: Return is the screen's main button.
    widget.setFocus();
    QTest::keyClick(&widget, Qt::Key_Return);
    widget.mainButton()->click();
    widget.backButton()->click();
    // The first InstallPressed comes from the Return key and the second from the click, so each
    // way sends exactly one event.
    EXPECT_EQ(events.sent,
              (std::vector<FlowEvent>{flow_event::InstallPressed{}, flow_event::InstallPressed{},
                                      flow_event::Back{}}));

    // While refreshing, the main button is disabled but stays in place, and the way back remains
    // usable.
    in.isRefreshing = true;
    widget.render(in);
    EXPECT_FALSE(widget.mainButton()->isEnabled());
    EXPECT_TRUE(widget.backButton()->isEnabled());

    in.isRefreshing = false;
    in.installStep = InstallStep::installing;
    widget.render(in);
    widget.cancelButton()->click();
    EXPECT_EQ(events.sent.back(), FlowEvent{flow_event::CancelInstallPressed{}});
    EXPECT_FALSE(shown(widget.backButton()));

    in.installStep = InstallStep::installed;
    // A failed cleanup is shown on top of a finished installation, so Return must still open the
    // game despite the banner.
    in.banner = flow_notice::Game{GameFailure::of(GameFailure::Kind::cleanupFailed)};
    widget.render(in);
    widget.revealButton()->click();
    // Revealing the file goes to its own callback and not into the events, which is why it is
    // counted separately.
    EXPECT_EQ(reveals, 1);
    widget.setFocus();
    QTest::keyClick(&widget, Qt::Key_Return);
    EXPECT_EQ(events.sent.back(), FlowEvent{flow_event::OpenGamePressed{}});

    in.installStep = InstallStep::launching;
    widget.render(in);
    // During the launch these four are hidden and not merely disabled, so neither going back nor a
    // second opening can be pressed.
    for (auto* b :
         {widget.backButton(), widget.mainButton(), widget.cancelButton(), widget.openButton()}) {
        EXPECT_FALSE(shown(b));
    }
}

TEST(GamePickerScreenWidget, PreselectsOnceAndChoosesTheSelection) {
    application();
    useKeys();
    Events events;
    int refreshes = 0;
    std::vector<std::int32_t> chosen;
    GamePickerScreenWidget widget(
        {events.sink(), [&] { ++refreshes; },
         [&](const GamePickerScreen::Candidate& c) { chosen.push_back(c.processID); }});
    GamePickerScreen::Input in;
    in.candidates = {{41, "org.example.editor", "Editor"}, {77, "com.tolvane.moss", "Moss Harbor"}};
    in.suggested = 77;
    // Appearing asks for a list of applications once, before anything has been rendered.
    widget.appeared();
    EXPECT_EQ(refreshes, 1);
    widget.render(in);
    // The suggestion is the second row, so this cannot pass by selecting whatever comes first.
    EXPECT_EQ(widget.selection(), 77);
    activate(widget);
    QTest::keyClick(&widget, Qt::Key_Return);
    EXPECT_EQ(chosen, std::vector<std::int32_t>{77});

    // A later list keeps the participant's own choice.
    widget.list()->setCurrentRow(0);
    // The input still suggests 77. Since the selection stays at 41, the suggestion is applied once
    // and not at each render.
    widget.render(in);
    EXPECT_EQ(widget.selection(), 41);
    // The chosen application quit: nothing can be used until another row is picked.
    in.candidates = {in.candidates[1]};
    widget.render(in);
    EXPECT_FALSE(widget.useButton()->isEnabled());
    widget.refreshButton()->click();
    EXPECT_EQ(refreshes, 2);
    // The selection keeps the id of the application that left and does not slide to the remaining
    // row, so the button cannot choose a game the participant did not pick.
    EXPECT_EQ(widget.selection(), 41);
    widget.backButton()->click();
    EXPECT_EQ(events.sent, std::vector<FlowEvent>{flow_event::Back{}});
}

// The icon source of the picker tests: a 48 x 48 image for the game (pid 77), none for others.
GamePickerScreenWidget::IconSource gameIcon(std::vector<std::pair<std::int32_t, int>>* asked) {
    // `asked` may be null when no record is wanted, as in the pictures; otherwise the caller keeps
    // the vector alive while the source can be called.
    return [asked](std::int32_t pid, int side) -> std::optional<QImage> {
        // Recorded before the id is checked, so a request that ends without an icon is counted as
        // well.
        if (asked) asked->push_back({pid, side});
        if (pid != 77) return std::nullopt;
        QImage image(48, 48, QImage::Format_ARGB32);
        // One flat colour, so that scaling leaves the pixel in the middle unchanged and the test
        // can recognise the image.
        image.fill(QColor(0xd3, 0x2f, 0x2f));
        return image;
    };
}

TEST(GamePickerScreenWidget, EachRowShowsItsApplicationsIconAt22PointsOrNone) {
    application();
    useKeys();
    Events events;
    GamePickerScreenWidget widget({events.sink(), [] {}, [](const auto&) {}});
    std::vector<std::pair<std::int32_t, int>> asked;
    widget.setIconSource(gameIcon(&asked));
    GamePickerScreen::Input in;
    in.candidates = {{41, "org.example.editor", "Editor"}, {77, "com.tolvane.moss", "Moss Harbor"}};
    widget.render(in);
    // The same input again: without a store of icons this render would add two more requests to
    // the record.
    widget.render(in);
    ASSERT_EQ(widget.list()->count(), 2);
    EXPECT_EQ(widget.list()->iconSize(), QSize(22, 22));
    // An application without an icon gets none, not a general picture in its place.
    EXPECT_TRUE(widget.list()->item(0)->icon().isNull());
    const QIcon icon = widget.list()->item(1)->icon();
    ASSERT_FALSE(icon.isNull());
    const QImage shown = icon.pixmap(22, 22).toImage();
    EXPECT_EQ(shown.size(), QSize(22, 22));  // the 48-pixel image scaled to the row
    // Pixel (11, 11) lies in the middle of the 22 x 22 picture, away from edges that scaling could
    // blend.
    EXPECT_EQ(shown.pixelColor(11, 11), QColor(0xd3, 0x2f, 0x2f));
    // Asked once per process at the row's size, however often the list is drawn.
    EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, int>>{{41, 22}, {77, 22}}));
    // A process that left and a new one under the same id: asked again.
    in.candidates = {in.candidates[1]};
    // This render without 41 is what makes the widget forget its icon. 77 stays in the list
    // throughout, so the total becomes 2 + 1 = 3 requests and not 4.
    widget.render(in);
    in.candidates.insert(in.candidates.begin(), {41, "org.example.other", "Other"});
    widget.render(in);
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked.back(), (std::pair<std::int32_t, int>{41, 22}));
}

TEST(ReadyScreenWidget, StartsCancelsAndIgnoresReturnDuringTheCountdown) {
    application();
    useKeys();
    Events events;
    ReadyScreenWidget widget({events.sink(), sharedNotice});
    ReadyScreen::Input in{FlowStage::ready, "Moss Harbor", session(), 0, 0, std::nullopt};
    widget.render(in);
    activate(widget);
    widget.setFocus();
    QTest::keyClick(&widget, Qt::Key_Return);
    EXPECT_EQ(events.sent, std::vector<FlowEvent>{flow_event::StartPressed{}});
    in.stage = FlowStage::countdown;
    in.countdownLeft = 2;
    widget.render(in);
    QTest::keyClick(&widget, Qt::Key_Return);
    // The count stays at one: Return during the countdown neither starts again nor cancels. Only
    // the cancel button ends it.
    EXPECT_EQ(events.sent.size(), 1u);
    widget.cancelButton()->click();
    EXPECT_EQ(events.sent.back(), FlowEvent{flow_event::CancelCountdown{}});
}

TEST(SummaryAndDoneWidgets, ButtonsReachTheirModels) {
    application();
    useKeys();
    Events events;
    int reveals = 0, continues = 0;
    SummaryScreenWidget summary({events.sink(), [&] { ++reveals; }, [&] { ++continues; }});
    SessionSummary s;
    s.durationMs = 725'000;
    s.filePath = "/data/clip-0001/recording.mp4";
    s.creditedMs = 725'000;
    s.requiredMs = 1'800'000;
    // The last value decides about the send button: false here, and it is hidden; the render
    // further down changes only that value, and the button can be pressed.
    summary.render({s, std::nullopt, false, false});
    summary.show();
    summary.revealButton()->click();
    summary.againButton()->click();
    summary.doneButton()->click();
    // Three clicks with one result each: one reveal, one continue and one SummaryDismissed among
    // the events.
    EXPECT_EQ(reveals, 1);
    EXPECT_EQ(continues, 1);
    EXPECT_FALSE(shown(summary.sendButton()));
    summary.render({s, std::nullopt, false, true});
    summary.sendButton()->click();
    EXPECT_EQ(events.sent,
              (std::vector<FlowEvent>{flow_event::SummaryDismissed{}, flow_event::SendPressed{}}));

    FakeFeedback feedback;
    std::vector<std::string> links;
    // Links go to a callback that only writes them down, so the click opens no browser.
    DoneScreenWidget done(
        {events.sink(), [&](const URL& u) { links.push_back(u.absoluteString()); }}, feedback);
    DeliveryFacts facts;
    facts.receiptId = "R-7F3A";
    facts.notesPending = true;
    facts.contactURL = URL::parse("https://varirode.example/contact");
    done.render({facts, std::nullopt, false});
    activate(done);
    done.retryButton()->click();
    done.contactLink()->click();
    done.setFocus();
    QTest::keyClick(&done, Qt::Key_Return);
    EXPECT_EQ(feedback.calls, std::vector<std::string>{"retryFeedback"});
    EXPECT_EQ(links, std::vector<std::string>{"https://varirode.example/contact"});
    EXPECT_EQ(events.sent.back(), FlowEvent{flow_event::DoneDismissed{}});
    EXPECT_EQ(done.receipt()->text(), "delivery.receipt");  // no table: the key
    // Only the last value differs from the render before, so that value is what disables the
    // retry.
    done.render({facts, std::nullopt, true});
    EXPECT_FALSE(done.retryButton()->isEnabled());
}

TEST(NotesScreenWidget, RatesTypesAndSends) {
    application();
    useKeys();
    Events events;
    FakeFeedback feedback;
    NotesScreenWidget widget({events.sink()}, feedback);
    NotesScreen::Input in;
    in.notes.answers = {{"fun", 4}};
    widget.render(in);
    widget.show();
    // The first index counts the questions from 0 and the second is the rating itself: "fun" is
    // question 2 with rating 4, and segment(0, 9) below writes "game_score 9".
    EXPECT_TRUE(widget.segment(2, 4)->isChecked());
    widget.segment(0, 9)->click();
    widget.comment()->setFocus();
    QTest::keyClicks(widget.comment(), "ok");
    widget.sendButton()->click();
    widget.otherButton()->click();
    // Typing "ok" gives two calls, each with the whole comment so far, not with the single letter.
    EXPECT_EQ(feedback.calls, (std::vector<std::string>{"setAnswer game_score 9", "setComment o",
                                                        "setComment ok", "submitNotes"}));
    EXPECT_EQ(events.sent, std::vector<FlowEvent>{flow_event::Back{}});

    // A redraw with the model's copy keeps what is typed and where the cursor is.
    in.notes.comment = "ok";
    widget.comment()->moveCursor(QTextCursor::End);
    widget.render(in);
    // Writing the text anew would put the cursor back at 0, so position 2 shows that the redraw
    // left an equal text alone.
    EXPECT_EQ(widget.comment()->textCursor().position(), 2);
    // Sending worked above with the same answers, so the length of 1001 characters is what
    // disables the button here.
    in.notes.comment = std::string(1001, 'a');
    widget.render(in);
    EXPECT_FALSE(widget.sendButton()->isEnabled());
    EXPECT_EQ(widget.counter()->text(), "quest.chars");
}

// One question or more for each kind of rule: number, rating, text and options. The ids are the
// keys by which the tests find editors and raw answers, so a renamed id has to change there too.
Questionnaire form() {
    Questionnaire f;
    f.intro = "A few questions about the harbour.";
    // Number bounds are texts, and an absent bound is nullopt: "age" runs from 1 to 120 in whole
    // numbers, while "hours" starts at 0.5 with no upper end.
    f.questions = {
        {"age", true, "How old are you?", QuestionnaireNumberRules{"1", "120", true}},
        {"hours", false, "Hours played last week",
         QuestionnaireNumberRules{"0.5", std::nullopt, false}},
        {"stars", true, "How many stars?", QuestionnaireRatingRules{10}},
        {"mood", false, "Your mood", QuestionnaireRatingRules{5}},
        {"story", false, "What happened?", QuestionnaireTextRules{200}},
        {"platform", true, "What did you play with?",
         QuestionnaireOptionsRules{{{"pad", "Gamepad"}, {"keys", "Keyboard"}}}},
    };
    return f;
}

TEST(QuestionnaireScreenWidget, OneEditorPerRuleWritesTheRawAnswers) {
    application();
    useKeys();
    Events events;
    FakeFeedback feedback;
    QuestionnaireScreenWidget widget({events.sink()}, feedback);
    QuestionnaireScreen::Input in;
    widget.render(in);
    widget.appeared();
    widget.render(in);  // a redraw while loading starts nothing more
    EXPECT_EQ(feedback.calls, std::vector<std::string>{"loadQuestionnaire"});
    // Leaves the loading call out of the long comparison below, which then holds only what the
    // form itself wrote.
    feedback.calls.clear();

    // From here the test plays the model: the form has arrived, and one answer is already held. A
    // question without an entry in `raw` is unanswered.
    in.load.state = QuestionnaireScreen::Load::State::ready;
    in.form = form();
    in.raw = {{"mood", "3"}};
    widget.render(in);
    widget.show();
    const auto* age = widget.editor("age");
    ASSERT_TRUE(age && age->number);
    // Each key writes the raw text so far, even the unfinished "4,". Typing is not checked or
    // corrected; a complaint shows only once `showIssues` is set.
    QTest::keyClicks(age->number, "4,5");
    // Buttons count from 0 and ratings from 1, so index 6 writes "stars 7".
    widget.editor("stars")->rating.buttons[6]->click();
    // The model holds an answer for "mood", which can therefore be cleared. It has none for
    // "stars" in this input, even though a segment was just clicked.
    EXPECT_TRUE(shown(widget.editor("mood")->clear));
    EXPECT_FALSE(shown(widget.editor("stars")->clear));
    widget.editor("mood")->clear->click();
    QTest::keyClicks(widget.editor("story")->text, "x");
    widget.editor("platform")->options->setFocus();
    // One step down from the unanswered entry at the top is the first option, "pad".
    QTest::keyClick(widget.editor("platform")->options, Qt::Key_Down);
    widget.sendButton()->click();
    EXPECT_EQ(feedback.calls,
              (std::vector<std::string>{"setRaw age 4", "setRaw age 4,", "setRaw age 4,5",
                                        "setRaw stars 7", "setRaw mood ", "setRaw story x",
                                        "setRaw platform pad", "submitQuestionnaire"}));

    // Replaces all raw answers. "4,5" breaks the whole-number rule of "age", while the empty and
    // optional "hours" must stay without a complaint.
    in.raw = {{"age", "4,5"}};
    in.showIssues = true;
    widget.render(in);
    EXPECT_TRUE(shown(widget.editor("age")->issue));
    EXPECT_EQ(widget.editor("age")->issue->text(), "quest.errInteger");
    EXPECT_FALSE(shown(widget.editor("hours")->issue));

    // With an answer waiting to be sent again, the form is locked: neither editing nor sending is
    // possible, and only the way back stays open.
    in.notice = QuestionnaireScreen::Notice::pendingRetry;
    widget.render(in);
    EXPECT_FALSE(widget.editor("age")->block->isEnabled());
    EXPECT_FALSE(widget.sendButton()->isEnabled());
    EXPECT_TRUE(widget.otherButton()->isEnabled());
    widget.otherButton()->click();
    EXPECT_EQ(events.sent, std::vector<FlowEvent>{flow_event::Back{}});
}

// A screen reader meets the form as it stands on screen: each question's heading, then its
// editor named by it, the questions in order, and only then the send button. A rating is one
// group of radio buttons of which one at most is chosen.
TEST(QuestionnaireScreenWidget, AScreenReaderReadsTheFormAsItStandsOnScreen) {
    application();
    // The real English table and not the keys, because the test compares the very words a screen
    // reader would say.
    useLanguage("en");
    Events events;
    FakeFeedback feedback;
    QuestionnaireScreenWidget widget({events.sink()}, feedback);
    QuestionnaireScreen::Input in;
    in.load.state = QuestionnaireScreen::Load::State::ready;
    in.form = form();
    in.raw = {{"mood", "3"}};
    widget.render(in);
    widget.show();
    // Lets the pending layout run before the order is taken, since the test is about the form as
    // it stands on screen.
    QCoreApplication::processEvents();

    // The nodes in the order a screen reader meets them. The dump goes into the failure messages,
    // since a wrong index says little without the list.
    const auto order = test_support::readingOrder(&widget);
    const std::string dump = test_support::readingDump(order);
    // Gives the index of an object's node in that order, or npos when it is not reached. npos is
    // the largest value and would pass as "comes later", so each place is asserted to exist before
    // it is compared.
    const auto place = [&](const QObject* object) {
        const auto found = std::find_if(order.begin(), order.end(),
                                        [&](auto* node) { return node->object() == object; });
        return found == order.end() ? std::string::npos
                                    : static_cast<std::size_t>(found - order.begin());
    };
    // A question has one kind of editor and the other pointers are null. When none of the three is
    // set it is a rating, whose row of buttons stands for the whole group. The id must belong to
    // the form.
    const auto editorOf = [&](const std::string& id) -> QWidget* {
        const auto* e = widget.editor(id);
        if (e->number) return e->number;
        if (e->text) return e->text;
        if (e->options) return e->options;
        return e->rating.row;
    };
    const std::size_t send = place(widget.sendButton());
    ASSERT_NE(send, std::string::npos) << dump;
    EXPECT_EQ(order[send]->text(QAccessible::Name).toStdString(), "Send answers");
    // Starting from 0 with a strict comparison also demands that something is read before the
    // first heading.
    std::size_t previous = 0;
    for (const auto& question : form().questions) {
        SCOPED_TRACE(question.id);
        const std::size_t heading = place(widget.editor(question.id)->heading);
        const std::size_t editor = place(editorOf(question.id));
        ASSERT_NE(heading, std::string::npos) << dump;
        ASSERT_NE(editor, std::string::npos) << dump;
        EXPECT_LT(previous, heading) << dump;
        EXPECT_LT(heading, editor) << dump;
        EXPECT_LT(editor, send) << dump;
        // The next heading must come after this editor, so the pairs form one chain through the
        // whole form, with the send button after each of them.
        previous = editor;
        const std::string name = order[editor]->text(QAccessible::Name).toStdString();
        EXPECT_EQ(name, widget.editor(question.id)->heading->text().toStdString()) << dump;
        // Searches at position 0 only, so a result of 0 means that the name begins with the
        // prompt; the heading may add words after it.
        EXPECT_EQ(name.rfind(question.prompt, 0), 0u) << dump;
    }
    // The number's hint is read with it.
    EXPECT_EQ(order[place(editorOf("age"))]->text(QAccessible::Description).toStdString(),
              "From 1 to 120. Whole numbers only.");
    // The choice list is named by its question whatever it shows; the entry is its value.
    QAccessibleInterface* choice = order[place(editorOf("platform"))];
    // The same pointer is used again after later renders, so this also relies on render() keeping
    // the choice list and not building a new one.
    EXPECT_EQ(choice->role(), QAccessible::ComboBox);
    EXPECT_EQ(choice->text(QAccessible::Value).toStdString(), "Choose…");

    // Each rating: one group, its children exactly its segments, radio buttons that can be
    // checked; the one the model holds is the one checked.
    const auto checkedOf = [&](const std::string& id) {
        QAccessibleInterface* group = QAccessible::queryAccessibleInterface(editorOf(id));
        std::vector<int> checked;
        for (int i = 0; i < group->childCount(); ++i) {
            // Child i stands for rating i + 1, so the list holds ratings: "mood" with the answer
            // "3" gives {3}.
            if (group->child(i)->state().checked) checked.push_back(i + 1);
        }
        return checked;
    };
    // "stars" has no answer and must show nothing checked among its ten segments; "mood" holds 3
    // of 5.
    for (const auto& [id, segments, checked] :
         std::vector<std::tuple<std::string, int, std::vector<int>>>{{"stars", 10, {}},
                                                                     {"mood", 5, {3}}}) {
        SCOPED_TRACE(id);
        QAccessibleInterface* group = QAccessible::queryAccessibleInterface(editorOf(id));
        EXPECT_EQ(group->role(), QAccessible::Grouping);
        // An assertion and not an expectation, because the loop below uses every child without
        // testing it for null.
        ASSERT_EQ(group->childCount(), segments) << dump;
        for (int i = 0; i < segments; ++i) {
            QAccessibleInterface* segment = group->child(i);
            EXPECT_EQ(segment->role(), QAccessible::RadioButton) << i;
            EXPECT_TRUE(segment->state().checkable) << i;
            EXPECT_EQ(segment->text(QAccessible::Name).toStdString(), std::to_string(i + 1));
            // The children are the very buttons of the row, in rising order, and not separate
            // nodes that could drift from them.
            EXPECT_EQ(segment->object(), widget.editor(id)->rating.buttons[std::size_t(i)]);
        }
        EXPECT_EQ(checkedOf(id), checked);
    }

    // Choosing through the toggle action, as assistive technology does: the model hears it,
    // and once it answers exactly that segment is checked. The chosen one does not turn off.
    const auto toggle = [&](const std::string& id, int value) {
        // Goes through the accessibility interface, with no mouse or key event, and takes the
        // rating, from which the child's index is one less.
        QAccessibleInterface* group = QAccessible::queryAccessibleInterface(editorOf(id));
        group->child(value - 1)->actionInterface()->doAction(
            QAccessibleActionInterface::toggleAction());
    };
    feedback.calls.clear();
    toggle("mood", 5);
    // The click has been reported, but the screen still shows the 3 it was last given. The model
    // decides, and the new choice appears with the next render.
    EXPECT_EQ(checkedOf("mood"), std::vector<int>{3}) << "shown before the model holds it";
    in.raw["mood"] = "5";
    widget.render(in);
    EXPECT_EQ(checkedOf("mood"), std::vector<int>{5});
    // Choosing the chosen segment again must neither switch it off nor report anything: the list
    // of calls at the end holds "setRaw mood 5" only once.
    toggle("mood", 5);
    toggle("stars", 7);
    in.raw["stars"] = "7";
    widget.render(in);
    EXPECT_EQ(checkedOf("stars"), std::vector<int>{7});
    EXPECT_EQ(checkedOf("mood"), std::vector<int>{5});
    widget.editor("mood")->clear->click();
    // An empty text counts as no answer, the same as an absent entry.
    in.raw["mood"] = "";
    widget.render(in);
    EXPECT_EQ(checkedOf("mood"), std::vector<int>{});
    in.raw["platform"] = "keys";
    widget.render(in);
    EXPECT_EQ(choice->text(QAccessible::Name).toStdString(),
              widget.editor("platform")->heading->text().toStdString());
    // The value is the option's label, "Keyboard", while the raw answer holds its id, "keys".
    EXPECT_EQ(choice->text(QAccessible::Value).toStdString(), "Keyboard");
    EXPECT_EQ(feedback.calls,
              (std::vector<std::string>{"setRaw mood 5", "setRaw stars 7", "setRaw mood "}));
}

// Return goes to the control that uses it: in the open choice list it chooses the entry, in a
// multi-line answer it adds a line; where the focused control has no use for it (a line field,
// a rating's segment) it is the screen's action. Text that assistive technology sets counts as
// typed text does.
TEST(FeedbackScreenWidgets, ReturnGoesToTheControlThatUsesItAndSetTextCounts) {
    application();
    useKeys();
    Events events;
    FakeFeedback feedback;
    QuestionnaireScreenWidget widget({events.sink()}, feedback);
    QuestionnaireScreen::Input in;
    in.load.state = QuestionnaireScreen::Load::State::ready;
    in.form = form();
    widget.render(in);
    activate(widget);

    QComboBox* options = widget.editor("platform")->options;
    options->setFocus();
    // Alt and Down open the list without changing the choice, so the calls at the end contain no
    // entry from the opening.
    QTest::keyClick(options, Qt::Key_Down, Qt::AltModifier);
    // The list may open only after further events. The test stops here if it does not, since the
    // next keys are sent to that list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return options->view()->isVisible(); }));
    QTest::keyClick(options->view(), Qt::Key_Down);
    QTest::keyClick(options->view(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !options->view()->isVisible(); }));
    // Index 0 is the unanswered entry, so one step down lands on 1, which is "pad".
    EXPECT_EQ(options->currentIndex(), 1);

    QPlainTextEdit* story = widget.editor("story")->text;
    story->setFocus();
    QTest::keyClicks(story, "a");
    QTest::keyClick(story, Qt::Key_Return);
    // The line break is in the text, and the calls below show no submission between it and the
    // field edited next.
    EXPECT_EQ(story->toPlainText(), "a\n");

    // A screen reader sets the whole text at once; the screen's own redraw then writes nothing.
    QLineEdit* hours = widget.editor("hours")->number;
    // Replacing the empty range from 0 to 0 inserts the text in one go, so the model hears one
    // "setRaw hours 2.5" and not three calls as it would from typing.
    QAccessible::queryAccessibleInterface(hours)->editableTextInterface()->replaceText(0, 0, "2.5");
    EXPECT_EQ(hours->text(), "2.5");
    // These are the values the fields already show, as the model would return them; rendering them
    // must not write them a second time.
    in.raw = {{"platform", "pad"}, {"story", "a\n"}, {"hours", "2.5"}};
    widget.render(in);
    // Now the model's value differs and the field has to take it. The calls below hold no "setRaw
    // hours 3", so a text set by the screen is not sent back as if it had been typed.
    in.raw["hours"] = "3";
    widget.render(in);
    EXPECT_EQ(hours->text(), "3");

    hours->setFocus();
    QTest::keyClick(hours, Qt::Key_Return);
    EXPECT_EQ(feedback.calls,
              (std::vector<std::string>{"setRaw platform pad", "setRaw story a", "setRaw story a\n",
                                        "setRaw hours 2.5", "submitQuestionnaire"}));

    feedback.calls.clear();
    NotesScreenWidget notes({events.sink()}, feedback);
    notes.render(NotesScreen::Input{});
    // The questionnaire is still open, so the notes have to become the active window before their
    // Return shortcut can work.
    activate(notes);
    notes.comment()->setFocus();
    QTest::keyClicks(notes.comment(), "ok");
    QTest::keyClick(notes.comment(), Qt::Key_Return);
    notes.segment(0, 4)->setFocus();
    // Return on a focused segment sends the notes and does not choose the rating: no setAnswer
    // appears among the calls.
    QTest::keyClick(notes.segment(0, 4), Qt::Key_Return);
    EXPECT_EQ(feedback.calls, (std::vector<std::string>{"setComment o", "setComment ok",
                                                        "setComment ok\n", "submitNotes"}));
}

// Pictures of every screen state, in each language; a text the table lacks fails the state.
TEST(ScreenPictures, EveryStateInEveryLanguage) {
    application();
    // Needed only to construct the widgets; nothing here presses a control, so neither the events
    // nor the calls are compared.
    Events events;
    FakeQuestions questions;
    FakeFeedback feedback;
    for (const std::string& language : languages) {
        SCOPED_TRACE(language);
        // Installed before the widgets of this round are constructed. Each screen lives in its own
        // block and is gone before the next language comes.
        useLanguage(language);

        {
            const SessionParameters s = session();
            std::int64_t now = 725'000;
            RecordingScreen::Input in;
            in.session = s;
            in.timeline = timeline(s);
            in.gameName = "Moss Harbor";
            RecordingScreenWidget w({events.sink(), [](bool) {}, [&] { return now; }}, questions);
            w.render(in, false);
            picture(w, language, "recording-running");
            in.banner = flow_notice::Bonus{3};
            // 32 minutes, two past the required 30, so the time agrees with the bonus banner.
            now = 1'920'000;
            w.render(in, false);
            picture(w, language, "recording-bonus");
            in.banner.reset();
            // Paused at 15:00. With `now` at 1'175'000 below, the pause has lasted 275 seconds, or
            // 4:35. The clock may step back from the picture before, because it is only read at
            // each drawing.
            in.timeline->pause(900'000);
            in.pauseKind = PauseKind::automatic;
            now = 1'175'000;
            w.render(in, false);
            picture(w, language, "recording-paused-auto");
            in.pauseKind = PauseKind::manual;
            in.resumePending = true;
            in.banner = flow_notice::ResumeFocusTimedOut{};
            w.render(in, false);
            picture(w, language, "recording-paused-waiting");
            // The input carries over from state to state: the paused timeline and the banner from
            // above are still set when the stopping stage is drawn.
            in.stage = FlowStage::stopping;
            w.render(in, false);
            picture(w, language, "recording-stopping");
        }
        {
            InstallScreenWidget w({events.sink(), [] {}, [](const URL&) {}, sharedNotice});
            SessionParameters s = session();
            s.delivery = GameDeliveryInfo{"Moss Harbor.app", 52'428'800, 90'000'000, ""};
            InstallScreen::Input in{s, InstallStep::ready, std::nullopt, false, {}};
            w.render(in);
            picture(w, language, "install-ready");
            in.installStep = InstallStep::installing;
            // 31'457'280 is three fifths of the 52'428'800 that the delivery above also uses, so
            // the two sets of numbers fit together.
            in.installStatus = {31'457'280, 52'428'800, 3'670'016, false, std::nullopt};
            w.render(in);
            picture(w, language, "install-progress");
            in.installStatus.retry = GameInstallStatus::Retry{2, 5, 8, true};
            w.render(in);
            picture(w, language, "install-retrying");
            // Each kind gets its own picture, named after its raw value. The list is written by
            // hand, so a new kind is drawn only once it is added here.
            for (const auto kind :
                 {GameFailure::Kind::cancelled, GameFailure::Kind::downloadFailed,
                  GameFailure::Kind::linkExpired, GameFailure::Kind::checksumFailed,
                  GameFailure::Kind::diskSpace, GameFailure::Kind::archiveInvalid,
                  GameFailure::Kind::launchBlocked, GameFailure::Kind::archUnsupported,
                  GameFailure::Kind::alreadyRunning, GameFailure::Kind::changedAfterVerification,
                  GameFailure::Kind::launchFailed, GameFailure::Kind::cleanupFailed,
                  GameFailure::Kind::scopeChanged}) {
                // These four are drawn on the installed step and the others on the ready step:
                // launchBlocked with the game in place, diskSpace with the installation still to
                // do.
                const bool afterLaunch = kind == GameFailure::Kind::launchBlocked ||
                                         kind == GameFailure::Kind::launchFailed ||
                                         kind == GameFailure::Kind::alreadyRunning ||
                                         kind == GameFailure::Kind::changedAfterVerification;
                in.installStep = afterLaunch ? InstallStep::installed : InstallStep::ready;
                in.banner = flow_notice::Game{GameFailure::of(kind)};
                w.render(in);
                picture(w, language, "install-failed-" + std::string(rawValue(kind)));
            }
            in.banner.reset();
            in.installStep = InstallStep::launching;
            w.render(in);
            picture(w, language, "install-launching");
            // `in` holds its own copy of the session, so these changes show only once the input is
            // assigned anew below.
            s.delivery.reset();
            // Two steps in words and two that are links, so that the picture shows both kinds; the
            // id in the store link is the one in the JSON below.
            std::vector<std::string> steps = {
                "Open Steam and sign in with your account.", "Add the key to your library.",
                "https://store.steampowered.com/app/480/",
                "https://store.steampowered.com/account/registerkey?key=ABCDE-FGHIJ-KLMNO"};
            s.steam =
                SteamInstall::from("steam", JSONValue::parse(R"({"steamAppId":"480"})"), steps);
            in = {s, InstallStep::ready, std::nullopt, true, {}};
            w.render(in);
            picture(w, language, "install-steam-refreshing");
        }
        {
            GamePickerScreenWidget w({events.sink(), [] {}, [](const auto&) {}});
            w.setIconSource(gameIcon(nullptr));
            GamePickerScreen::Input in;
            in.gameName = "Moss Harbor";
            in.steam = true;
            // Appeared but with no candidates yet, so this is the empty list of a Steam game.
            w.appeared();
            w.render(in);
            picture(w, language, "picker-empty");
            in.candidates = {{41, "org.example.editor", "Editor"},
                             {77, "com.tolvane.moss", "Moss Harbor"}};
            in.suggested = 77;
            in.banner = flow_notice::GameGone{};
            w.render(in);
            picture(w, language, "picker-suggested");
        }
        {
            ReadyScreenWidget w({events.sink(), sharedNotice});
            ReadyScreen::Input in{FlowStage::ready, "Moss Harbor", session(), 600'000, 3,
                                  std::nullopt};
            w.render(in);
            picture(w, language, "ready-ready");
            in.banner = flow_notice::StartFailed{};
            w.render(in);
            picture(w, language, "ready-start-failed");
            // Takes the failure away, so the countdown is drawn without a banner from the state
            // before.
            in.banner.reset();
            in.stage = FlowStage::countdown;
            w.render(in);
            picture(w, language, "ready-countdown");
            in.stage = FlowStage::starting;
            w.render(in);
            picture(w, language, "ready-starting");
        }
        {
            SummaryScreenWidget w({events.sink(), [] {}, [] {}});
            SessionSummary s;
            // 12:05 recorded against 30:00 required, the short case.
            s.durationMs = 725'000;
            s.pausedMs = 65'000;
            s.filePath = "/data/Recordings/clip-0001/recording.mp4";
            s.fileBytes = 48'300'000;
            s.creditedMs = 725'000;
            s.requiredMs = 1'800'000;
            w.render({s, std::nullopt, false, true});
            picture(w, language, "summary-short");
            w.render({s, std::nullopt, false, false});
            picture(w, language, "summary-local-only");
            // Exactly the required time, the smallest value that can count as met.
            s.creditedMs = s.requiredMs;
            s.stopReason = StopReason::timeLimit;
            w.render({s, std::nullopt, true, true});
            picture(w, language, "summary-met-reauth");
            // Without a path there is no recording to reveal; the other numbers stay as they were.
            s.filePath.clear();
            s.stopReason = StopReason::streamError;
            w.render({s, std::nullopt, false, true});
            picture(w, language, "summary-no-file");
        }
        {
            SendScreenWidget w;
            SessionSummary s;
            s.durationMs = 725'000;
            s.fileBytes = 48'300'000;
            w.render({s, SendProgress(42)});
            picture(w, language, "send-progress");
            w.render({s, SendProgress(42, SendProgress::Retry{2, 4, 30})});
            picture(w, language, "send-retrying");
            // The same screen with the progress at its end, where the picture's name calls the
            // state verifying.
            w.render({s, SendProgress(100)});
            picture(w, language, "send-verifying");
        }
        {
            NotesScreenWidget w({events.sink()}, feedback);
            NotesScreen::Input in;
            in.notes.answers = {{"game_score", 8}, {"recommend", 9}, {"fun", 4}, {"visual", 5}};
            w.render(in);
            picture(w, language, "notes-partial");
            in.showMissingNotes = true;
            in.needsQuestionnaire = true;
            // The over-long comment, the missing answers and the failure are drawn together, so
            // the picture shows whether all the messages fit at once.
            in.notes.comment = std::string(1001, 'a');
            in.failure = FeedbackFailure(FeedbackFailure::Kind::offline);
            w.render(in);
            picture(w, language, "notes-missing-long-failed");
            in.busy = true;
            w.render(in);
            picture(w, language, "notes-sending");
        }
        {
            QuestionnaireScreenWidget w({events.sink()}, feedback);
            QuestionnaireScreen::Input in;
            // An input left at its defaults is the loading state; no form is needed for it.
            w.render(in);
            picture(w, language, "questionnaire-loading");
            in.load = {QuestionnaireScreen::Load::State::failed,
                       FeedbackFailure(FeedbackFailure::Kind::offline)};
            w.render(in);
            picture(w, language, "questionnaire-load-failed");
            in.load = {QuestionnaireScreen::Load::State::ready, std::nullopt};
            in.form = form();
            // Two answers break their rules: "4,5" is not a whole number and "0,25" lies below the
            // minimum of 0.5. They are drawn plainly first, and again once `showIssues` is set.
            in.raw = {{"age", "4,5"}, {"hours", "0,25"}, {"mood", "3"}, {"story", "It rained."}};
            w.render(in);
            picture(w, language, "questionnaire-form");
            in.showIssues = true;
            in.notice = QuestionnaireScreen::Notice::rejected;
            w.render(in);
            picture(w, language, "questionnaire-issues");
            in.notice = QuestionnaireScreen::Notice::pendingRetry;
            in.busy = true;
            w.render(in);
            picture(w, language, "questionnaire-locked");
        }
        {
            DoneScreenWidget w({events.sink(), [](const URL&) {}}, feedback);
            // Drawn without any facts, so each line that depends on one has to cope with its
            // absence.
            w.render({});
            picture(w, language, "done-empty");
            DeliveryFacts facts;
            facts.receiptId = "R-7F3A-0042";
            facts.acceptedActiveMs = 1'830'000;
            facts.deletedRecordings = 1;
            facts.notesPending = true;
            facts.questionnairePending = true;
            facts.contactURL = URL::parse("https://varirode.example/contact");
            w.render({facts, FeedbackFailure(FeedbackFailure::Kind::unavailable), false});
            picture(w, language, "done-pending");
            // Starts again from empty facts, so the receipt and the pending notes do not slip into
            // the onboarding picture.
            facts = DeliveryFacts{};
            facts.isOnboarding = true;
            facts.onboardingInReview = true;
            facts.cleanupFailed = true;
            w.render({facts, std::nullopt, false});
            picture(w, language, "done-onboarding");
        }
    }
}

}  // namespace
}  // namespace tolvane
