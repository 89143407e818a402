/*
 * Drives the Qt screens through key presses, clicks and assistive actions, then checks what they
 * show and which events they send. Screens are drawn from models through apply(); a test collects
 * the events, plays the flow's part by changing the state itself or runs a real RecorderFlow, and
 * applies again. The string tables are compared with the keys found in the source text, and the
 * last tests save pictures of the screens. The installed string table and the icon theme are
 * shared by the whole process, so tests set the language they need and put the theme back.
 */
#include "TolvaneVarirodeMac/Screens/ScreenWidgets.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Feedback/SessionNotes.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"
#include "TolvaneVarirodeMac/Qt/QtMainQueue.hpp"
#include "TolvaneVarirodeMac/Screens/RootView.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenSymbols.hpp"
#include "TolvaneVarirodeMac/Screens/ScrollCueArea.hpp"
#include "tests/TolvaneMacPlatform/FakeGuidePlayback.hpp"
#include "tests/TolvaneVarirodeMac/AccessibleScreens.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"

namespace tolvane::screens {
namespace {

namespace fs = std::filesystem;
namespace fe = flow_event;

QApplication& application() { return test_support::offscreenApplication(); }

const fs::path resources = fs::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac" / "Resources";
const std::vector<std::string> languages = {"en", "pt", "es"};

// Replaces the table that the whole process reads its texts from. A test that depends on words
// calls this first, because an earlier test may have left another language or an empty table
// installed.
void useLanguage(const std::string& language) {
    Strings::install(Strings::load(resources, language, std::locale::classic()));
}

// Handling one event can post others, such as a layout request after a show, so one pass may leave
// work behind. Three passes let those follow-ups run before a test looks at geometry or
// visibility.
void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Sends the events straight to the target and returns once both are handled, so the effect can be
// checked on the next line. The target needs no keyboard focus for this, and no modifier is held.
void press(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &up);
}

// Key code 0 leaves the text as the only thing the widget can act on. Characters arrive one at a
// time, as from a keyboard: "lo" makes two presses and two releases, so the field normalises after
// each one.
void type(QWidget* target, const QString& text) {
    for (const QChar c : text) press(target, 0, QString(c));
}

// Every key literal the screens use.
std::set<std::string> keysUsedByScreens() {
    // The quotes are part of the match but not of group 1, so "guide.watch" in a source yields
    // guide.watch. The key must be one whole literal that starts with a listed prefix; a key put
    // together at run time is not found here, and a new prefix has to be added to the list.
    const std::regex literal(
        R"re("((code|un|permissions|delivery|brief|confirm|guide|common|update|install|sum)\.[A-Za-z0-9.]+)")re");
    std::set<std::string> keys;
    for (const auto& entry :
         fs::directory_iterator(fs::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac" / "Screens")) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
            keys.insert((*it)[1].str());
        }
    }
    return keys;
}

// Strings::text() hands back the key itself when it has no words for it, so a result equal to the
// key means a missing text. The check goes from code to tables; the next test goes from tables to
// code and compares the tables with one another.
TEST(ScreenStrings, EveryKeyTheScreensUseHasATextInEachLanguage) {
    const auto keys = keysUsedByScreens();
    ASSERT_GT(keys.size(), 100u);  // the scan found the screens
    for (const auto& language : languages) {
        ASSERT_TRUE(fs::exists(resources / (language + ".json"))) << language;
        const Strings table = Strings::load(resources, language, std::locale::classic());
        for (const auto& key : keys) {
            EXPECT_NE(table.text(key), key) << language << " has no text for " << key;
        }
    }
}

// A text no code shows is dead weight every translation carries along, and a key one table
// lacks shows that language's participant English.
TEST(ScreenStrings, EachTableHoldsExactlyTheKeysTheApplicationUses) {
    std::string sources;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac")) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        sources += text.str();
    }
    // The notes screen names each rated item by its id.
    std::set<std::string> built;
    // These keys never stand in the sources as one literal, so the search below would call them
    // unused. An item whose id were "sound" would add "notes.sound" here.
    for (const auto& item : SessionNotes::questions()) built.insert("notes." + item.id);

    std::optional<std::set<std::string>> english;
    for (const auto& language : languages) {
        std::ifstream in(resources / (language + ".json"));
        std::stringstream text;
        text << in.rdbuf();
        const auto table = JSONValue::parse(text.str()).objectValue();
        ASSERT_TRUE(table) << language;
        std::set<std::string> keys;
        for (const auto& [key, value] : *table) {
            keys.insert(key);
            // The search includes the quotes, so a key counts as used only when it stands as a
            // whole literal. Without them "code.title" would pass merely because "code.title.long"
            // occurs somewhere.
            if (built.count(key) == 0 && sources.find('"' + key + '"') == std::string::npos) {
                ADD_FAILURE() << language << ": nothing shows " << key;
            }
        }
        // The first table read becomes the reference, so "en" has to stay first in languages.
        // English is then compared with itself, which gives no difference.
        if (!english) english = keys;
        std::vector<std::string> unlike;
        // Collects keys that are in one set but not in the other, so a missing and a surplus key
        // both show up. The algorithm needs sorted ranges, which std::set provides.
        std::set_symmetric_difference(keys.begin(), keys.end(), english->begin(), english->end(),
                                      std::back_inserter(unlike));
        EXPECT_EQ(unlike, std::vector<std::string>{}) << "keys in only one of en and " << language;
    }
}

TEST(ScreenStrings, AMissingTranslationShowsTheKeyNotGarbage) {
    // An empty table makes every lookup miss. It stays installed after this test.
    Strings::install(Strings({}, std::locale::classic()));
    EXPECT_EQ(ScreenText::of("code.title").resolved(), "code.title");
    // The argument has no place to go without a text, so the key comes back bare, with no 30
    // attached to it.
    EXPECT_EQ(ScreenText::of("brief.record.minutes", {std::int64_t{30}}).resolved(),
              "brief.record.minutes");
}

// The first callback receives the field's text as it changes and the second the code handed in
// with Return. Both get the normalised form, so the flow does not see the hyphens or lower case
// that were typed.
TEST(AccessCodeScreen, TypingLookAlikesShowsTheCodeNormalisedAndReturnSubmitsIt) {
    application();
    useLanguage("en");
    std::vector<std::string> changes;
    std::vector<std::string> submitted;
    AccessCodeScreen screen({[&](const std::string& text) { changes.push_back(text); },
                             [&](const std::string& text) { submitted.push_back(text); }});
    screen.apply(AccessCodeModel::make({}), "");
    screen.show();
    screen.field()->setFocus();
    settle();

    // Lower case turns upper, I/L/O read as 1/1/0, hyphen, space and U are dropped.
    type(screen.field(), "xk-4 pu");
    // Character by character: x and k become X and K, the hyphen goes, 4 stays, the space goes, p
    // becomes P and u goes. That leaves four of the six places filled.
    EXPECT_EQ(screen.field()->text(), "XK4P");
    type(screen.field(), "lo");
    EXPECT_EQ(screen.field()->text(), "XK4P10");
    type(screen.field(), "9");  // a seventh character
    // The field is full at six, so the extra character is dropped rather than replacing the last
    // one or shifting the code.
    EXPECT_EQ(screen.field()->text(), "XK4P10");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "XK4P10");

    press(screen.field(), Qt::Key_Return);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0], "XK4P10");

    // The flow model's copy written back unchanged moves nothing.
    screen.field()->setCursorPosition(2);
    screen.apply(AccessCodeModel::make({}), "XK4P10");
    EXPECT_EQ(screen.field()->cursorPosition(), 2);

    // A very long paste: the last word that is a code wins.
    screen.field()->clear();
    // The 5000 u's would be dropped one by one in normal typing and must not use up the six places
    // here. Of the words, "thank" has five characters and "you" three, so the last one that makes
    // a full code is "xk4-p2q", which becomes XK4P2Q.
    std::string paste(5000, 'u');
    paste += " my code is  xk4-p2q, thank you";
    screen.field()->insert(QString::fromStdString(paste));
    EXPECT_EQ(screen.field()->text(), "XK4P2Q");

    // While a redeem runs the button is off; Return still reaches the flow, which ignores it.
    screen.apply(
        AccessCodeModel::make({std::nullopt, true, MacEndpoint{MacEndpoint::None{}}, false}),
        "XK4P2Q");
    EXPECT_FALSE(screen.continueButton()->isEnabled());
    press(screen.field(), Qt::Key_Return);
    EXPECT_EQ(submitted.size(), 2u);
}

// The text comes from outside, so the label must show the tags as typed characters and must not
// turn the address into a link. The 4000 w's have no space to break at, which is the hardest case
// for keeping the screen narrow.
TEST(ServerTexts, MarkupAndOverLongTextsShowAsPlainWrappedText) {
    application();
    useLanguage("en");
    const std::string markup = "<h1>Closed</h1><a href='https://evil.example'>click</a>";
    UnavailableScreen screen([](const FlowEvent&) {});
    screen.apply(
        UnavailableModel::make(unavailable_kind::Replaced{markup + std::string(4000, 'w')}));
    screen.resize(520, 320);
    screen.show();
    settle();
    bool found = false;
    for (auto* label : screen.findChildren<QLabel*>()) {
        // Finds the label by its raw tags: one that had lost its markup would not match. The found
        // flag then fails the test, where an empty loop would have passed in silence.
        if (!label->text().startsWith("<h1>")) continue;
        found = true;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->wordWrap());
        EXPECT_FALSE(label->openExternalLinks());
    }
    EXPECT_TRUE(found);
    // The window stays within reach: the long text wraps instead of widening the screen.
    EXPECT_LT(screen.sizeHint().width(), 1200);
}

// The return value and the opener are both checked: a refused link has to give false and must also
// never reach the callback. The refused ones are a foreign host, a file URL and a text without a
// scheme that a command line would read as an option.
TEST(ServerLinks, OnlyLinksThePolicyAcceptsAreOpened) {
    const MacEndpoint production{MacEndpoint::Production{}};
    std::vector<std::string> opened;
    const auto open = [&](const std::string& link) { opened.push_back(link); };
    const std::string own = "https://" + std::string(MacEndpoint::productionHost) + "/terms";
    EXPECT_TRUE(openServerLink(production, own, open));
    EXPECT_FALSE(openServerLink(production, "https://evil.example/terms", open));
    EXPECT_FALSE(openServerLink(production, "file:///etc/passwd", open));
    EXPECT_FALSE(openServerLink(production, "-o/tmp/x", open));
    EXPECT_EQ(opened, std::vector<std::string>{own});
}

// Builds a session whose consent request has two documents and the given number of boxes. Ids
// count from 0 and labels from 1, so box "b0" reads "Box 1: ...". With 0 boxes the request is
// still present, which lets other screens borrow the session. Readiness and onboarding stay at
// their defaults until a caller sets them.
SessionParameters consentSession(std::size_t boxes, const std::string& prefix = "Box") {
    SessionParameters s;
    s.participationId = "p1";
    s.codeName = "XK4P2Q";
    s.gameName = "Harbor Lights";
    ConsentRequest r;
    r.contextKey = "ctx";
    r.durationMinutes = 45;
    r.documents = {
        {"terms", "3", "Terms of participation", URL::parse("https://example.test/terms")},
        {"privacy", "2", "Privacy notice", URL::parse("https://example.test/privacy")}};
    for (std::size_t i = 0; i < boxes; ++i) {
        r.boxes.push_back({"b" + std::to_string(i),
                           prefix + " " + std::to_string(i + 1) +
                               ": I agree that my **screen, game sound and voice** are recorded "
                               "for this study and reviewed by the research team."});
    }
    s.consent = r;
    return s;
}

// Plays the flow by hand: a click sends ConsentToggled, the test records it in ticks, and applying
// the new model is what ticks the box. Confirm must stay off with 0, 1 and 2 of the 3 boxes ticked
// and come on with the third.
TEST(ConsentScreen, ConfirmIsEnabledOnlyWhenEveryBoxIsTicked) {
    application();
    useLanguage("en");
    const auto session = consentSession(3);
    std::vector<FlowEvent> sent;
    ConsentScreen screen({[&](const FlowEvent& e) { sent.push_back(e); }, {}});
    ConsentTicks ticks;
    // Rebuilds the model from the current ticks, which are captured by reference, so a change to
    // them shows on the screen only after this runs.
    const auto apply = [&] {
        screen.apply(ConsentModel::make({session, ticks, false, false, {}}));
    };
    apply();
    screen.show();
    settle();
    ASSERT_EQ(screen.checkBoxes().size(), 3u);
    EXPECT_FALSE(screen.confirmButton()->isEnabled());
    // Return confirms only when the button is enabled.
    press(&screen, Qt::Key_Return);
    EXPECT_TRUE(sent.empty());

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(screen.confirmButton()->isEnabled()) << i;
        screen.checkBoxes()[i]->click();
        // The box follows the flow, not the click.
        EXPECT_FALSE(screen.checkBoxes()[i]->isChecked());
        ASSERT_EQ(sent.size(), i + 1);
        const auto* toggled = std::get_if<fe::ConsentToggled>(&sent.back());
        ASSERT_NE(toggled, nullptr);
        EXPECT_EQ(toggled->id, "b" + std::to_string(i));
        EXPECT_TRUE(toggled->ticked);
        // The event names the box and the wanted state, and the consent request goes in with them.
        // Until apply() runs, the screen still shows the old state, which is why the box was
        // unticked just above.
        ticks.set(toggled->id, toggled->ticked, *session.consent);
        apply();
        EXPECT_TRUE(screen.checkBoxes()[i]->isChecked());
    }
    EXPECT_TRUE(screen.confirmButton()->isEnabled());
    screen.checkBoxes()[0]->setFocus();
    // Return goes to a focused check box, not to the screen. The box must let it through, or a
    // participant who tabbed through the boxes could not confirm from the keyboard.
    press(screen.checkBoxes()[0], Qt::Key_Return);
    EXPECT_TRUE(std::holds_alternative<fe::ConsentSubmitted>(sent.back()));

    // A confirmation under way disables the boxes, back and confirm.
    screen.apply(ConsentModel::make({session, ticks, true, false, {}}));
    EXPECT_FALSE(screen.confirmButton()->isEnabled());
    EXPECT_FALSE(screen.checkBoxes()[0]->isEnabled());
}

// Fourteen long boxes in a window 600 high overflow it, so there is something below to point at.
// The cue has to follow both things that can change this: the scroll position and the size of the
// window.
TEST(ScrollCue, ShowsWhileContentContinuesBelow) {
    application();
    useLanguage("en");
    ConsentScreen screen({[](const FlowEvent&) {}, {}});
    screen.apply(ConsentModel::make({consentSession(14), {}, false, false, {}}));
    screen.resize(520, 600);
    screen.show();
    settle();
    ScrollCueArea* area = screen.scrollArea();
    QScrollBar* bar = area->verticalScrollBar();
    // Guards the steps below: without a scroll range the start would already be the end, and
    // moving the bar would prove nothing.
    ASSERT_GT(bar->maximum(), 10);
    EXPECT_TRUE(area->cueShown());
    bar->setValue(bar->maximum());
    settle();
    EXPECT_FALSE(area->cueShown());
    // Within 2 points of the end still counts as the end; further up shows the cue again.
    bar->setValue(bar->maximum() - 1);
    settle();
    EXPECT_FALSE(area->cueShown());
    bar->setValue(bar->maximum() - 20);
    settle();
    EXPECT_TRUE(area->cueShown());
    EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // The window grows until everything fits: the cue goes without any scrolling.
    screen.resize(520, 3000);
    settle();
    EXPECT_FALSE(area->cueShown());
}

// Stands in for what the guide view needs from outside: it records events, builds players over a
// fake playback and keeps the stop hook. The callbacks hold this rig's address and the players
// hold its queue, so it must be declared before the view and must not be moved or copied once
// actions() was called.
struct GuideRig {
    std::vector<FlowEvent> sent;
    test::FakeGuidePlayback* backend = nullptr;
    QtMainQueue queue;
    // Counts the players built, so a test can tell that none was started rather than that one was
    // started and dropped.
    int players = 0;
    // Set while the view has a player that can be stopped from outside. The view hands over an
    // empty function when the player goes, so a test for null tells whether the hook was
    // withdrawn.
    std::function<void()> stopHook;

    GuideScreenView::Actions actions() {
        return {[this](const FlowEvent& e) { sent.push_back(e); },
                [this](QWidget*) {
                    auto fake = std::make_unique<test::FakeGuidePlayback>();
                    backend = fake.get();
                    ++players;
                    return std::make_unique<GuideMacPlayer>(GuideMacPlayer::Parts{
                        std::move(fake), &queue, [] { return 0.0; }, [] { return false; }});
                },
                [this](std::function<void()> stop) { stopHook = std::move(stop); },
                {},
                {}};
    }
};

// Walks one attempt from the player page to the check page. The GuideScreen value is the flow's
// state and is changed by the test; the view only reports events and draws what it is given, so
// nothing moves until the next apply().
TEST(GuideScreen, ChecksComeOnlyAfterTheVideoEnded) {
    application();
    useLanguage("en");
    GuideRig rig;
    GuideScreenView view(rig.actions());
    GuideScreen screen;
    const auto attempt = screen.watch("p1||abc");
    ASSERT_TRUE(attempt);
    screen.downloaded(*attempt);
    // Nothing has to exist at this path, because the fake playback takes the place of a real one.
    // The view still needs some path: without it the player page reports a failure.
    const fs::path file = "/nonexistent/guide.mp4";
    view.apply(GuideModel::make({screen, {}, {}}), file, 180);
    view.show();
    settle();
    ASSERT_NE(view.player(), nullptr);
    EXPECT_FALSE(view.checkPage()->isVisible());
    EXPECT_TRUE(rig.stopHook != nullptr);
    EXPECT_TRUE(rig.sent.empty());

    // The player reports the end: the flow hears of it for this attempt.
    view.player()->onEnded();
    ASSERT_EQ(rig.sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<fe::GuideEnded>(rig.sent[0]));
    EXPECT_EQ(std::get<fe::GuideEnded>(rig.sent[0]).attempt, *attempt);

    // The view has only reported the end so far. This moves the state on, and the apply() after it
    // is what changes the page.
    screen.ended(*attempt);
    view.apply(GuideModel::make({screen, {}, {}}), file, 180);
    settle();
    // Leaving the player page stops its player and tells the flow.
    EXPECT_EQ(view.player(), nullptr);
    EXPECT_TRUE(std::holds_alternative<fe::GuidePaneLeft>(rig.sent.back()));
    EXPECT_TRUE(rig.stopHook == nullptr);
    ASSERT_TRUE(view.checkPage()->isVisible());
    ASSERT_EQ(view.checkBoxes().size(), 3u);
    for (auto* box : view.checkBoxes()) EXPECT_TRUE(box->isEnabled());
    EXPECT_FALSE(view.continueButton()->isVisible());
    // The count is taken after the page change has sent its own events, so only the effect of the
    // Return key is compared.
    const auto before = rig.sent.size();
    press(view.checkPage(), Qt::Key_Return);  // no continue button yet: nothing
    EXPECT_EQ(rig.sent.size(), before);

    // Ticks the state directly, without clicks, since this part is about the button. With the last
    // tick set, the next apply() brings the button up and Return begins to work.
    for (const GuideTick tick : guide_tick::allCases) screen.set(tick, true);
    view.apply(GuideModel::make({screen, {}, {}}), file, 180);
    EXPECT_TRUE(view.continueButton()->isVisible());
    press(view.checkPage(), Qt::Key_Return);
    EXPECT_TRUE(std::holds_alternative<fe::GuideContinuePressed>(rig.sent.back()));
}

// The state says the video is downloaded but no file is given. Applying the same model twice
// imitates a redraw: the failure must be sent once for the attempt, or a flow that redraws after
// each event would receive it again and again.
TEST(GuideScreen, APlayerPageWithoutAVideoFailsOnceAndStartsNoPlayer) {
    application();
    useLanguage("en");
    GuideRig rig;
    GuideScreenView view(rig.actions());
    GuideScreen screen;
    const auto attempt = screen.watch("p1||abc");
    ASSERT_TRUE(attempt);
    screen.downloaded(*attempt);
    view.apply(GuideModel::make({screen, {}, {}}), std::nullopt, 180);
    view.apply(GuideModel::make({screen, {}, {}}), std::nullopt, 180);
    EXPECT_EQ(rig.players, 0);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(std::get<fe::GuidePlaybackFailed>(rig.sent[0]).attempt, *attempt);
}

// The flow's stage picks the screen. Missing permissions lead to the permissions screen and
// granted ones to the access code; a second apply() at the same stage must keep the widget, or the
// focus and the cursor would be lost while typing.
TEST(RootView, RoutesByStageKeepsTheScreenAndRefreshesWhenShown) {
    application();
    useLanguage("en");
    std::vector<bool> refreshes;
    std::vector<std::string> submitted;
    RootActions actions;
    actions.refresh = [&](bool force) { refreshes.push_back(force); };
    actions.submitCode = [&](const std::string& code) { submitted.push_back(code); };
    RootView root(actions);
    const RecorderUpdateFlow update("1.0.0");
    const RecorderFlow gate(PermissionSnapshot{false, MicrophoneState::notDetermined}, 3);
    RootState state;
    // The state holds pointers, so the flow and the update it points to must live at least as long
    // as the state is applied. Both are declared before it in this test.
    state.flow = &gate;
    state.update = &update;
    root.apply(state);
    EXPECT_EQ(root.currentScreen(), ScreenKind::permissions);
    // The root is not shown yet, so isVisible() would be false for any child. isVisibleTo() asks
    // whether the child would show once the root does.
    EXPECT_FALSE(root.updateView()->isVisibleTo(&root));

    const RecorderFlow code(PermissionSnapshot{true, MicrophoneState::authorized}, 3);
    state.flow = &code;
    root.apply(state);
    ASSERT_EQ(root.currentScreen(), ScreenKind::accessCode);
    QWidget* screen = root.screenWidget();
    state.codeText = "XK4";
    root.apply(state);
    EXPECT_EQ(root.screenWidget(), screen);  // same stage: same widget, typing undisturbed
    auto* field = screen->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "XK4");

    root.show();
    settle();
    ASSERT_FALSE(refreshes.empty());
    EXPECT_TRUE(refreshes.front());  // first shown: forced
    // Three characters are not a full code, yet Return hands them over as they stand. The screen
    // does not hold back a short code; judging it is left to the receiver.
    press(field, Qt::Key_Return);
    EXPECT_EQ(submitted, std::vector<std::string>{"XK4"});
}

// Runs the same steps for four microphone states, with the other permission missing throughout so
// that the permissions screen stays up. Whatever can be pressed is pressed, and the only thing
// that may follow is a new probe, never an opened link.
TEST(PermissionsScreen, TryAgainProbesOnceMoreAndNothingOpensTheOtherSystemsSettings) {
    application();
    useLanguage("en");
    std::vector<bool> refreshes;
    std::vector<std::string> opened;
    RootActions actions;
    actions.refresh = [&](bool force) { refreshes.push_back(force); };
    actions.openURL = [&](const std::string& link) { opened.push_back(link); };
    RootView root(actions);
    const RecorderUpdateFlow update("1.0.0");
    const RecorderUpdateFlow* updatePointer = &update;
    for (const auto microphone : {MicrophoneState::denied, MicrophoneState::restricted,
                                  MicrophoneState::notDetermined, MicrophoneState::authorized}) {
        const RecorderFlow gate(PermissionSnapshot{false, microphone}, 3);
        RootState state;
        state.flow = &gate;
        state.update = updatePointer;
        root.apply(state);
        ASSERT_EQ(root.currentScreen(), ScreenKind::permissions);
        root.show();
        settle();
        // Drops the refreshes that came from showing the window. The two forced ones counted below
        // are then one from the button and one from Return.
        refreshes.clear();
        // Every button the screen shows, and Return.
        const auto buttons = root.screenWidget()->findChildren<QPushButton*>();
        for (auto* b : buttons) {
            if (b->isVisibleTo(&root)) b->click();
        }
        press(root.screenWidget(), Qt::Key_Return);
        // The screen's own timers ask unforced; "try again" and Return force a probe.
        EXPECT_EQ(std::count(refreshes.begin(), refreshes.end(), true), 2);
        auto* screen = dynamic_cast<PermissionsScreen*>(root.screenWidget());
        ASSERT_NE(screen, nullptr);
        // Nothing here can be asked for or opened: "try again" is the one button shown.
        std::vector<QPushButton*> shown;
        for (auto* b : buttons) {
            if (b->isVisibleTo(&root)) shown.push_back(b);
        }
        EXPECT_EQ(shown, std::vector<QPushButton*>{screen->retryButton()});
    }
    EXPECT_TRUE(opened.empty());
}

// Toggles `box` as assistive technology does: through its toggle action, which emits no click.
void toggleByAssistiveTechnology(QAbstractButton* box) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(box);
    // ASSERT_NE leaves only this helper, not the test that called it. The test goes on and fails
    // at its own check of the box as well.
    ASSERT_NE(node, nullptr);
    QAccessibleActionInterface* actions = node->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
}

// Presses `button` as assistive technology does (its press action clicks a moment later).
void pressByAssistiveTechnology(QAbstractButton* button) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->actionInterface(), nullptr);
    // The click has not happened yet when this returns, so callers wait until an event arrives
    // before they deliver it.
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

// The consent and guide screens in the root view over a real flow; the platform's and the
// player's answers come from the test. No click and no key: only assistive technology's actions.
TEST(AssistiveTechnology, TicksEveryConsentAndGuideBoxByTheToggleActionAndMovesOn) {
    application();
    useLanguage("en");
    // Three things decide the route: needsConsent puts the redeemed session at the consent stage,
    // while onboarding and a guide send it on to the guide once consent is confirmed.
    auto session = consentSession(3);
    session.readiness = SessionReadiness::needsConsent;
    session.isOnboarding = true;
    session.guide = OnboardingGuide{
        *URL::parse("https://example.test/guide.mp4"), 0, std::string(64, 'a'), 1000, 180, "en"};
    RecorderFlow flow(PermissionSnapshot{true, MicrophoneState::authorized}, 3);
    flow.apply(fe::CodeRedeemed{session}, 0);
    ASSERT_EQ(flow.stage(), FlowStage::consent);

    GuideRig rig;
    std::vector<FlowEvent> sent;
    RootActions actions;
    auto guide = rig.actions();
    // The root's events go into the local list, not into the rig's. From the rig come just the
    // player factory and the stop hook, so deliver() has one queue to empty.
    actions.send = [&](const FlowEvent& e) { sent.push_back(e); };
    actions.makePlayer = guide.makePlayer;
    actions.setPlayerStop = guide.setPlayerStop;
    RootView root(actions);
    const RecorderUpdateFlow update("1.0.0");
    RootState state;
    state.flow = &flow;
    state.update = &update;
    state.guideFile = fs::path("/nonexistent/guide.mp4");
    // The flow takes what the screen sent, the platform and the download answer at once, and
    // the window is drawn again.
    const auto deliver = [&] {
        // Answers are appended to the list being emptied, so one call follows a whole chain:
        // ConsentSubmitted yields the ConfirmConsent effect, that adds ConsentConfirmed, and the
        // next round takes it to the guide stage. The event is copied before the erase, which
        // would otherwise destroy it while in use.
        while (!sent.empty()) {
            const FlowEvent event = sent.front();
            sent.erase(sent.begin());
            for (const auto& effect : flow.apply(event, 0)) {
                if (std::holds_alternative<flow_effect::ConfirmConsent>(effect)) {
                    // The answer is the same session with its readiness changed. Boxes, documents
                    // and guide have to stay, because the flow continues with the session it gets
                    // here.
                    auto confirmed = session;
                    confirmed.readiness = SessionReadiness::ready;
                    sent.push_back(fe::ConsentConfirmed{confirmed});
                } else if (const auto* d = std::get_if<flow_effect::DownloadGuide>(&effect)) {
                    sent.push_back(fe::GuideDownloaded{d->attempt});
                }
            }
        }
        // Draws once, after the list is empty. A change of stage can replace the screen widget, so
        // a pointer taken earlier must be fetched again from the root, as is done for the guide
        // below.
        root.apply(state);
        settle();
    };
    root.apply(state);
    root.resize(520, 700);
    root.show();
    settle();

    auto* consent = dynamic_cast<ConsentScreen*>(root.screenWidget());
    ASSERT_NE(consent, nullptr);
    ASSERT_EQ(consent->checkBoxes().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(consent->confirmButton()->isEnabled()) << i;
        toggleByAssistiveTechnology(consent->checkBoxes()[i]);
        deliver();
        EXPECT_TRUE(consent->checkBoxes()[i]->isChecked()) << i;
        // Checks the flow as well as the box: a toggle action that changed just the widget would
        // look right on screen while the consent was never recorded.
        EXPECT_TRUE(flow.consentTicks().ticked.count("b" + std::to_string(i))) << i;
    }
    EXPECT_TRUE(consent->confirmButton()->isEnabled());
    // Untoggled again, the box and the flow agree, and "I agree" goes off until it is ticked.
    toggleByAssistiveTechnology(consent->checkBoxes()[1]);
    deliver();
    EXPECT_FALSE(consent->checkBoxes()[1]->isChecked());
    EXPECT_FALSE(flow.consentTicks().ticked.count("b1"));
    EXPECT_FALSE(consent->confirmButton()->isEnabled());
    toggleByAssistiveTechnology(consent->checkBoxes()[1]);
    deliver();
    ASSERT_TRUE(consent->confirmButton()->isEnabled());
    pressByAssistiveTechnology(consent->confirmButton());
    // Waits for the delayed click. The minute is an upper limit for a slow machine; the wait ends
    // as soon as an event is there, and calling deliver() without it could find the list empty.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sent.empty(); }, 60'000));
    deliver();
    ASSERT_EQ(flow.stage(), FlowStage::guide);

    // The guide: watch, the video ends, then the three "Did you get it?" boxes.
    auto* view = dynamic_cast<GuideScreenView*>(root.screenWidget());
    ASSERT_NE(view, nullptr);
    QAbstractButton* watch = nullptr;
    for (auto* b : view->findChildren<QPushButton*>()) {
        // The button has no accessor here, so it is found by its words in the installed language.
        // The visibility test leaves out a button with the same words on a page that is not
        // showing.
        if (b->text() == QString::fromStdString(tr("guide.watch")) && b->isVisibleTo(&root)) {
            watch = b;
        }
    }
    ASSERT_NE(watch, nullptr);
    pressByAssistiveTechnology(watch);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sent.empty(); }, 60'000));
    deliver();
    ASSERT_NE(view->player(), nullptr);
    // Sends the end event and nothing more; deliver() then lets the flow change the page, which
    // does away with this player. It has to be asked for again rather than kept in a variable.
    view->player()->onEnded();
    deliver();
    ASSERT_TRUE(view->checkPage()->isVisible());
    for (auto* box : view->checkBoxes()) {
        // Checked before each toggle, so the button must still be hidden with two of the three
        // boxes ticked and appear only after the last.
        EXPECT_FALSE(view->continueButton()->isVisible());
        toggleByAssistiveTechnology(box);
        deliver();
        EXPECT_TRUE(box->isChecked());
    }
    ASSERT_TRUE(view->continueButton()->isVisible());
    pressByAssistiveTechnology(view->continueButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sent.empty(); }, 60'000));
    deliver();
    // The flow and the window are compared separately: the first shows that the event was
    // accepted, the second that the root drew the new stage.
    EXPECT_EQ(flow.stage(), FlowStage::briefing);
    EXPECT_EQ(root.currentScreen(), ScreenKind::briefing);
}

// Tests the checkers themselves on a small screen with two known defects, a field without a name
// and a tab order that runs upwards. If they found nothing here, their silence about the real
// screens would mean nothing.
TEST(AssistiveTechnology, TheScreenCheckFindsAnUnnamedField) {
    application();
    QWidget screen;
    auto* layout = new QVBoxLayout(&screen);
    // The button joins the focus chain first, the field above it after.
    auto* go = new QPushButton("Go");
    layout->addWidget(go);
    auto* field = new QLineEdit;
    layout->insertWidget(0, field);
    screen.show();
    settle();
    // The one found is the field: a push button takes its accessible name from its text, while a
    // line edit has no such text of its own.
    EXPECT_EQ(test_support::unnamedControls(&screen).size(), 1u);
    field->setAccessibleName("Access code");
    EXPECT_TRUE(test_support::unnamedControls(&screen).empty());
    // Tab from the button back up to the field goes against reading order.
    EXPECT_EQ(test_support::tabOrderBreaks(&screen).size(), 1u);
}

// Every symbol has a drawing of ours with something in it; under a desktop theme the theme's
// icon wins where it has one. The sheet (theme row above, our own below) goes to
// <build>/screens/symbols.png.
TEST(ScreenSymbols, TheThemesIconWhereItHasOneOurOwnDrawingElsewhere) {
    application();
    const QString before = QIcon::themeName();
    for (const auto symbol : screen_kit::allSymbols) {
        EXPECT_FALSE(screen_kit::themeNames(symbol).empty());
        const QImage drawn = screen_kit::drawnSymbol(symbol, 16).toImage();
        int inked = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            // Counts pixels that are more than about half opaque, so the faint edges of smoothed
            // lines do not add up to a drawing. At 16 by 16 there are 256 pixels: 13 solid ones
            // pass, 12 do not.
            for (int x = 0; x < drawn.width(); ++x) inked += qAlpha(drawn.pixel(x, y)) > 128;
        }
        EXPECT_GT(inked, 12) << static_cast<int>(symbol);
    }
    // The checks of our own drawings have run by now. The rest needs an installed theme, and
    // nothing has been changed yet, so leaving here needs no clean-up.
    if (!fs::exists("/usr/share/icons/Adwaita/index.theme")) {
        GTEST_SKIP() << "no Adwaita icon theme installed";
    }
    // Qt's offscreen platform names no icon folders of the desktop; a desktop session does.
    const QStringList paths = QIcon::themeSearchPaths();
    QIcon::setThemeSearchPaths(paths + QStringList{"/usr/share/icons"});
    QIcon::setThemeName("Adwaita");
    EXPECT_FALSE(screen_kit::themeSymbol(screen_kit::Symbol::warning).isNull());
    EXPECT_FALSE(screen_kit::themeSymbol(screen_kit::Symbol::lock).isNull());
    // A theme that does not exist gives a null icon, and that is what makes a symbol fall back to
    // our own drawing. The lower row of the sheet relies on the same name.
    QIcon::setThemeName("no-such-theme");
    EXPECT_TRUE(screen_kit::themeSymbol(screen_kit::Symbol::lock).isNull());

    QWidget sheet;
    auto* grid = new QVBoxLayout(&sheet);
    for (const bool themed : {true, false}) {
        // The theme is switched before the row is built, because each label gets a finished
        // pixmap. The upper row keeps its theme icons after the name changes for the lower one.
        QIcon::setThemeName(themed ? "Adwaita" : "no-such-theme");
        auto* row = new QHBoxLayout;
        for (const auto symbol : screen_kit::allSymbols) {
            auto* mark = new QLabel;
            mark->setPixmap(screen_kit::symbolPixmap(symbol, 24, &sheet));
            row->addWidget(mark);
        }
        grid->addLayout(row);
    }
    sheet.show();
    settle();
    QDir().mkpath(TOLVANE_SCREENS_DIR);
    EXPECT_TRUE(sheet.grab().save(QString(TOLVANE_SCREENS_DIR) + "/symbols.png"));
    // Theme name and search paths belong to the process, so both go back to what they were. The
    // checks above are EXPECTs, which do not return early, so a failed one still reaches these
    // lines.
    QIcon::setThemeName(before);
    QIcon::setThemeSearchPaths(paths);
}

// ---- pictures ----

void save(QWidget& widget, const std::string& language, const std::string& name) {
    widget.adjustSize();
    // Takes the larger value for width and height separately. A widget of 480 by 610 with a
    // minimum width of 500 becomes 520 by 610; the 0 leaves the height to the content.
    const QSize size = widget.size().expandedTo(widget.minimumSize()).expandedTo(QSize(520, 0));
    widget.resize(size);
    widget.show();
    settle();
    const QString folder =
        QString::fromStdString(std::string(TOLVANE_SCREENS_DIR) + "/" + language);
    // Saving an image does not create folders, so the one for the language must exist first.
    // Calling this for a folder that is already there does no harm.
    QDir().mkpath(folder);
    const QString path = folder + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    test_support::expectAccessible(widget, language + "/" + name);
}

// Brings an update flow to the point where release 2.1.0 is on offer to an application at 1.4.0.
// With required set, the minimum of 2.0.0 lies above 1.4.0, so the offer becomes a gate instead of
// a banner. The check must be begun before its result is handed in.
RecorderUpdateFlow offeredUpdate(bool required) {
    RecorderUpdateFlow flow("1.4.0");
    if (required) flow.requireUpdate("2.0.0");
    const UpdateActivity idle{FlowStage::accessCode, false};
    flow.beginCheck(RecorderUpdateFlow::Check::automatic, idle, 0);
    flow.finishCheck(RecorderRelease{"2.1.0", "", 0, ""}, idle);
    return flow;
}

// Draws the screens again for each language, since longer words can change the layout. Each block
// owns its widgets, so one screen is gone before the next is built, and the screens are built
// after the language is installed.
TEST(ScreenPictures, EveryScreenInEveryLanguage) {
    application();
    for (const auto& language : languages) {
        useLanguage(language);
        const auto none = [](const FlowEvent&) {};
        {
            RootView root({});
            const RecorderFlow flow(PermissionSnapshot{true, MicrophoneState::authorized}, 3);
            const auto update = offeredUpdate(false);
            RootState state;
            state.flow = &flow;
            state.update = &update;
            state.codeText = "XK4P";
            state.endpoint = MacEndpoint{MacEndpoint::Local{8090}};
            state.isDev = true;
            root.apply(state);
            EXPECT_EQ(root.currentScreen(), ScreenKind::accessCode);
            EXPECT_TRUE(root.updateView()->isVisibleTo(&root));
            save(root, language, "root-access-code-with-update-banner");

            const auto required = offeredUpdate(true);
            state.update = &required;
            // The same root goes from banner to gate. While the gate is up there is no current
            // screen, although the flow's stage has not changed.
            root.apply(state);
            EXPECT_TRUE(root.updateGateShown());
            EXPECT_FALSE(root.currentScreen().has_value());
            save(root, language, "update-required");
        }
        {
            AccessCodeScreen screen({});
            screen.apply(AccessCodeModel::make({flow_notice::RateLimited{5}, false,
                                                MacEndpoint{MacEndpoint::Production{}}, false}),
                         "XK4P2Q");
            save(screen, language, "access-code-notice");
        }
        {
            UnavailableScreen screen(none);
            screen.apply(
                UnavailableModel::make(unavailable_kind::Closed{CodeClosure::playWindowEnded}));
            save(screen, language, "unavailable");
        }
        {
            PermissionsScreen screen({});
            screen.apply(PermissionsModel::make({true, MicrophoneState::denied}, true));
            save(screen, language, "permissions");
            screen.apply(PermissionsModel::make({false, MicrophoneState::restricted}, false));
            save(screen, language, "permissions-missing");
        }
        {
            HoldingScreen screen(none);
            auto s = consentSession(0);
            screen.apply(HoldingModel::make(
                {s, HoldingReason::noBuild, flow_notice::Offline{}, true, {}, {}}));
            save(screen, language, "holding");
            s.deliveryPending = true;
            DeliveryFacts facts;
            // The facts show a session short of its minimum: 90,000 ms are 1.5 minutes of the 5
            // minutes that 300,000 ms make.
            facts.acceptedActiveMs = 90'000;
            facts.minimumActiveMs = 300'000;
            screen.apply(HoldingModel::make({s, {}, {}, false, facts, {}}));
            save(screen, language, "holding-pending-delivery");
        }
        {
            BriefingScreen screen(none);
            auto s = consentSession(0);
            // 1,800,000 ms are 30 minutes, a round figure for the briefing text.
            s.requiredMs = 1'800'000;
            screen.apply(BriefingModel::make(s));
            save(screen, language, "briefing");
        }
        {
            ConsentScreen screen({none, {}});
            auto s = consentSession(6);
            ConsentTicks ticks;
            // One box of six is ticked, so the picture has both kinds of box next to the notice
            // about the incomplete consent.
            ticks.set("b0", true, *s.consent);
            screen.apply(
                ConsentModel::make({s, ticks, false, false, flow_notice::ConsentIncomplete{}}));
            screen.resize(520, 700);
            save(screen, language, "consent");
        }
        {
            GuideRig rig;
            GuideScreenView view(rig.actions());
            GuideScreen screen;
            view.apply(GuideModel::make({screen, {}, {}}), std::nullopt, 180);
            save(view, language, "guide-intro");
            auto attempt = screen.watch("p1||abc");
            // The state after watch() waits for the download, and 0.42 is the progress drawn. No
            // file is needed until the player page, which is why a path is passed only for that
            // picture.
            view.apply(GuideModel::make({screen, 0.42, {}}), std::nullopt, 180);
            save(view, language, "guide-downloading");
            screen.downloaded(*attempt);
            view.apply(GuideModel::make({screen, {}, {}}), fs::path("/nonexistent/guide.mp4"), 180);
            save(view, language, "guide-player");
            screen.playbackFailed(*attempt);
            view.apply(GuideModel::make({screen, {}, "https://example.test/help"}), std::nullopt,
                       180);
            save(view, language, "guide-playback-failed");
            // The failed attempt is over, so a second one is started and its own value is used
            // from here on. It goes straight to the end of the video, and no player page is drawn
            // in between.
            attempt = screen.watch("p1||abc");
            screen.downloaded(*attempt);
            screen.ended(*attempt);
            screen.set(GuideTick::speakLoudly, true);
            view.apply(GuideModel::make({screen, {}, {}}), std::nullopt, 180);
            save(view, language, "guide-check");
        }
    }
    // Removes the last language drawn, so that it does not stay installed for whatever runs next
    // in the process.
    Strings::install(Strings());
}

}  // namespace
}  // namespace tolvane::screens
