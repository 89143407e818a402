// Screen models of the feedback: the rated notes and the server-defined questionnaire.
#include <gtest/gtest.h>

#include "TolvaneVarirodeMac/Screens/NotesScreen.hpp"
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreen.hpp"

namespace tolvane {
namespace {

// Checks the two feedback screens as plain functions of their input: a test fills an Input, calls
// make() and compares the fields of the result. Texts are compared as keys and arguments, which
// this helper shortens, so wording plays no part. The questionnaire tests share one form from
// everyRule(), wrapped by ready() and looked up by question id through find(). Several tests go on
// changing the same Input, so a later check also depends on the settings made before it.
ScreenText key(std::string k) { return ScreenText::of(std::move(k)); }

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Rates six of the seven questions and leaves out "pace", so a test can tell a missing rating from
// a given one.
NotesDraft allButPace() {
    NotesDraft draft;
    draft.answers = {{"game_score", 8}, {"recommend", 10}, {"fun", 4},
                     {"understand", 5}, {"visual", 1},     {"keep_playing", 3}};
    return draft;
}

TEST(NotesScreen, ItemsMissingMarksAndTheCommentLimit) {
    NotesScreen::Input in;
    in.notes = allButPace();
    auto screen = NotesScreen::make(in);
    // Seven items come out of six answers: the list follows the questions, not the ratings given
    // so far.
    ASSERT_EQ(screen.items.size(), 7u);
    EXPECT_EQ(screen.items[0].label, key("notes.game_score"));
    // The scale belongs to the question: the first item goes to 10, the last to 5.
    EXPECT_EQ(screen.items[0].highest, 10);
    EXPECT_EQ(screen.items[6].highest, 5);
    EXPECT_EQ(screen.items[0].rating, 8);
    EXPECT_FALSE(screen.items[5].missing);  // not marked before a send was tried
    EXPECT_EQ(screen.intro, key("notes.body"));

    in.showMissingNotes = true;
    // With a questionnaire still to come the intro announces it, in place of the general text
    // checked above.
    in.needsQuestionnaire = true;
    screen = NotesScreen::make(in);
    for (const auto& item : screen.items) EXPECT_EQ(item.missing, item.id == "pace") << item.id;
    EXPECT_EQ(screen.intro, key("quest.afterNotes"));

    struct Row {
        const char* name;
        std::string comment;
        std::int64_t scalars;
        bool red;
    };
    // The limit itself is allowed, so 1000 is not red and 1001 is. The flag and "café" row counts
    // 2 + 1 + 4 = 7 scalars, and 500 flags of two scalars each reach exactly 1000.
    const std::vector<Row> rows = {
        {"empty", "", 0, false},
        {"exactly 1000", std::string(1000, 'a'), 1000, false},
        {"1001", std::string(1001, 'a'), 1001, true},
        // A flag is two scalars; "é" as one precomposed scalar of two bytes.
        {"scalars, not bytes or glyphs", "\U0001F1E7\U0001F1F7 caf\u00E9", 7, false},
        {"999 flags", repeated("\U0001F1E7\U0001F1F7", 500), 1000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        in.notes.comment = row.comment;
        screen = NotesScreen::make(in);
        EXPECT_EQ(screen.counter, ScreenText::of("quest.chars", row.scalars, std::int64_t{1000}));
        EXPECT_EQ(screen.counterRed, row.red);
        // "pace" is still unrated and marked throughout this loop, yet sending stays enabled. Of
        // these two, only a comment that is too long switches the button off.
        EXPECT_EQ(screen.sendEnabled, !row.red);
    }

    // The comment goes back to empty so that being busy is the one reason left for a disabled send
    // button.
    in.notes.comment.clear();
    in.busy = true;
    in.failure = FeedbackFailure(FeedbackFailure::Kind::sessionEnded);
    screen = NotesScreen::make(in);
    EXPECT_FALSE(screen.sendEnabled);
    EXPECT_FALSE(screen.otherEnabled);
    EXPECT_TRUE(screen.spinner);
    EXPECT_EQ(screen.failure, key("delivery.reauth"));
}

// The prompt is built before `id` is moved into the result, since the moved string could no longer
// be read. Headings are later checked against this "Prompt <id>" pattern.
QuestionnaireQuestion question(std::string id, bool required, QuestionnaireQuestion::Rules rules) {
    std::string prompt = "Prompt " + id;
    return QuestionnaireQuestion{std::move(id), required, std::move(prompt), std::move(rules)};
}

// Every rule kind, each at its limits.
Questionnaire everyRule() {
    Questionnaire form;
    form.intro = "Tell us about the harbour.";
    // Number rules hold the minimum, the maximum and whether a whole number is required. The
    // limits are decimal strings, and an absent one leaves that side open: "hours" takes 0.5 and
    // up, "budget" anything to 99.99, and "free" has no limit at all.
    form.questions = {
        question("age", true, QuestionnaireNumberRules{"1", "10", true}),
        question("hours", false, QuestionnaireNumberRules{"0.5", std::nullopt, false}),
        question("budget", false, QuestionnaireNumberRules{std::nullopt, "99.99", false}),
        question("free", false, QuestionnaireNumberRules{}),
        question("stars", true, QuestionnaireRatingRules{10}),
        question("mood", false, QuestionnaireRatingRules{5}),
        question("story", true, QuestionnaireTextRules{2000}),
        question("word", false, QuestionnaireTextRules{1}),
        question("platform", true,
                 QuestionnaireOptionsRules{{{"pad", "Gamepad"}, {"keys", "Keyboard"}}}),
    };
    return form;
}

// Makes the input of a loaded form. Issues are shown by default, as after a first attempt to send;
// pass false for the state before it.
QuestionnaireScreen::Input ready(QuestionnaireRawAnswers raw, bool showIssues = true) {
    QuestionnaireScreen::Input in;
    in.load.state = QuestionnaireScreen::Load::State::ready;
    in.form = everyRule();
    in.raw = std::move(raw);
    in.showIssues = showIssues;
    return in;
}

// Returns a reference into `screen`, so the screen must outlive its use. A temporary screen works
// only within the same full expression. An unknown id throws, which fails the test instead of
// handing back a wrong question.
const QuestionnaireScreen::Question& find(const QuestionnaireScreen& screen,
                                          const std::string& id) {
    for (const auto& q : screen.questions) {
        if (q.id == id) return q;
    }
    throw std::runtime_error("no question " + id);
}

TEST(QuestionnaireScreen, EachRuleAtItsLimitsShowsTheIssueOfItsAnswer) {
    struct Row {
        const char* id;
        std::string answer;
        std::optional<ScreenText> issue;
    };
    // The kind of issue tells which check failed. "2,5" is read as 2.5, which lies within 1 to 10
    // but is not whole, so it gives errInteger and not errNumber. "99.991" is over 99.99 by 0.001
    // and still counts as out of range. One flag is two scalars and so too long for a limit of 1.
    const std::vector<Row> rows = {
        {"age", "", key("quest.errRequired")},
        {"age", "1", std::nullopt},
        {"age", "10", std::nullopt},
        {"age", "11", key("quest.errRange")},
        {"age", "0", key("quest.errRange")},
        {"age", "2,5", key("quest.errInteger")},  // a decimal comma is read as a decimal
        {"age", "ten", key("quest.errNumber")},
        {"hours", "0,5", std::nullopt},  // typed with a decimal comma
        {"hours", "0.49", key("quest.errRange")},
        {"hours", "", std::nullopt},  // optional
        {"budget", "99,99", std::nullopt},
        {"budget", "99.991", key("quest.errRange")},
        {"budget", "12abc", key("quest.errNumber")},
        {"free", "-12345.678", std::nullopt},
        {"stars", "10", std::nullopt},
        {"stars", "11", key("quest.errRange")},
        {"stars", "2.5", key("quest.errInteger")},
        {"mood", "6", key("quest.errRange")},
        {"story", std::string(2000, 'x'), std::nullopt},
        {"story", std::string(2001, 'x'), ScreenText::of("quest.errLength", std::int64_t{2000})},
        {"word", "\U0001F1E7\U0001F1F7", ScreenText::of("quest.errLength", std::int64_t{1})},
        {"platform", "", key("quest.errRequired")},
        {"platform", "keys", std::nullopt},
        {"platform", "mouse", key("quest.errOption")},
    };
    for (const Row& row : rows) {
        // Cut to 12 characters so that the 2000-character answers do not flood a failure message.
        SCOPED_TRACE(std::string(row.id) + " = " + row.answer.substr(0, 12));
        // The other required questions are unanswered and may have issues of their own, so the
        // check looks at this row's question alone.
        const auto screen = QuestionnaireScreen::make(ready({{row.id, row.answer}}));
        EXPECT_EQ(find(screen, row.id).issue, row.issue);
        // Before a send was tried no issue is shown.
        EXPECT_FALSE(
            find(QuestionnaireScreen::make(ready({{row.id, row.answer}}, false)), row.id).issue);
    }
}

TEST(QuestionnaireScreen, EditorsPerRule) {
    const auto screen = QuestionnaireScreen::make(
        ready({{"stars", "7"}, {"mood", "x"}, {"story", "caf\u00E9"}, {"platform", "keys"}}));
    // The intro comes from the form itself, so it is plain text and not a key to look up.
    EXPECT_EQ(screen.intro, ScreenText::plain("Tell us about the harbour."));
    EXPECT_EQ(find(screen, "age").heading, ScreenText::of("quest.required", "Prompt age"));
    EXPECT_EQ(find(screen, "hours").heading, ScreenText::of("quest.optional", "Prompt hours"));

    const auto& age = std::get<QuestionnaireScreen::NumberEditor>(find(screen, "age").editor);
    EXPECT_EQ(age.hint.key, "quest.numberRange quest.numberInteger");  // no table: keys
    const auto& stars = std::get<QuestionnaireScreen::RatingEditor>(find(screen, "stars").editor);
    EXPECT_EQ(stars.max, 10);
    EXPECT_EQ(stars.selected, 7);
    EXPECT_FALSE(stars.clearButton);  // required: never cleared
    const auto& mood = std::get<QuestionnaireScreen::RatingEditor>(find(screen, "mood").editor);
    EXPECT_FALSE(mood.selected);  // not an integer: no segment
    // The clear button depends on there being an answer, not on a valid one: "x" selects no
    // segment but can still be cleared, while the unanswered form below offers no button.
    EXPECT_TRUE(mood.clearButton);
    // Kept in a variable because the editor references taken below point into it.
    const auto unanswered = QuestionnaireScreen::make(ready({}));
    const auto& emptyMood =
        std::get<QuestionnaireScreen::RatingEditor>(find(unanswered, "mood").editor);
    EXPECT_FALSE(emptyMood.clearButton);
    const auto& story = std::get<QuestionnaireScreen::TextEditor>(find(screen, "story").editor);
    // Counted in scalars: "café" with a precomposed last letter is 4, though it takes 5 bytes in
    // UTF-8.
    EXPECT_EQ(story.counter, ScreenText::of("quest.chars", std::int64_t{4}, std::int64_t{2000}));
    const auto& platform =
        std::get<QuestionnaireScreen::OptionsEditor>(find(screen, "platform").editor);
    // Two options give three entries, because a "choose" entry with an empty id comes first.
    // Indices are shifted by one as a result: "keys", the second option, is entry 2, and 0 means
    // no answer.
    ASSERT_EQ(platform.entries.size(), 3u);
    EXPECT_EQ(platform.entries[0],
              (QuestionnaireScreen::OptionsEditor::Entry{key("quest.choose"), ""}));
    EXPECT_EQ(platform.entries[2].label, ScreenText::plain("Keyboard"));
    EXPECT_EQ(platform.selected, 2u);
    EXPECT_EQ(
        std::get<QuestionnaireScreen::OptionsEditor>(find(unanswered, "platform").editor).selected,
        0u);

    // The whole string must be an integer with at most one sign. Range is not checked here, so -3
    // is a valid result; a rating outside its scale is reported as an issue instead.
    EXPECT_EQ(QuestionnaireScreen::ratingOf("+7"), 7);
    EXPECT_EQ(QuestionnaireScreen::ratingOf("-3"), -3);
    EXPECT_FALSE(QuestionnaireScreen::ratingOf("+-3"));
    EXPECT_FALSE(QuestionnaireScreen::ratingOf("7 "));
    EXPECT_FALSE(QuestionnaireScreen::ratingOf("+"));
}

// A hint has up to two parts: one for the limits (range, minimum or maximum) and one for whole or
// decimal numbers. Without limits the first part drops out.
TEST(QuestionnaireScreen, NumberHints) {
    const auto hint = [](std::optional<std::string> min, std::optional<std::string> max,
                         bool integer) {
        return QuestionnaireScreen::numberHint(min, max, integer).key;
    };
    EXPECT_EQ(hint("1", "10", true), "quest.numberRange quest.numberInteger");
    EXPECT_EQ(hint("0.50", std::nullopt, false), "quest.numberMinimum quest.numberDecimal");
    EXPECT_EQ(hint(std::nullopt, "3", true), "quest.numberMaximum quest.numberInteger");
    EXPECT_EQ(hint(std::nullopt, std::nullopt, false), "quest.numberDecimal");
}

TEST(QuestionnaireScreen, NoticesLoadStatesAndLocks) {
    using Notice = QuestionnaireScreen::Notice;
    // Each row holds a notice, its text key and whether it locks the form. An outdated or rejected
    // form stays open for changes and can be sent again; the other four lock editing and sending
    // together.
    const std::vector<std::tuple<Notice, const char*, bool>> notices = {
        {Notice::upgradeRequired, "quest.updateRequired", true},
        {Notice::outdated, "quest.outdated", false},
        {Notice::rejected, "quest.error", false},
        {Notice::pendingRetry, "quest.pending", true},
        {Notice::sessionEnded, "delivery.reauth", true},
        {Notice::closed, "code.err.closed", true},
    };
    for (const auto& [notice, text, locked] : notices) {
        SCOPED_TRACE(text);
        auto in = ready({});
        in.notice = notice;
        auto screen = QuestionnaireScreen::make(in);
        EXPECT_EQ(screen.notice, key(text));
        EXPECT_EQ(screen.editingLocked, locked);
        // The required questions are unanswered in this input, so missing answers alone do not
        // disable the button.
        EXPECT_EQ(screen.sendEnabled, !locked);
        EXPECT_TRUE(screen.otherEnabled);
        in.busy = true;
        screen = QuestionnaireScreen::make(in);
        EXPECT_FALSE(screen.sendEnabled);
        EXPECT_FALSE(screen.otherEnabled);
        EXPECT_TRUE(screen.sending);
    }

    using State = QuestionnaireScreen::Load::State;
    using Body = QuestionnaireScreen::Body;
    // An untouched input shows the loading body and asks for a load when the screen appears. Once
    // a load is running that request is gone, so appearing again starts no second one.
    QuestionnaireScreen::Input in;
    auto screen = QuestionnaireScreen::make(in);
    EXPECT_EQ(screen.body, Body::loading);
    EXPECT_TRUE(screen.loadOnAppear);
    EXPECT_EQ(screen.videoStatus, key("quest.videoStatus"));
    in.load.state = State::loading;
    EXPECT_FALSE(QuestionnaireScreen::make(in).loadOnAppear);
    // An outdated form has its own text, while being offline falls back to the general load
    // failure. A failed load is not repeated just because the screen appears.
    in.load = {State::failed, FeedbackFailure(FeedbackFailure::Kind::outdated)};
    screen = QuestionnaireScreen::make(in);
    EXPECT_EQ(screen.body, Body::loadFailed);
    EXPECT_EQ(screen.loadFailure, key("quest.outdated"));
    EXPECT_FALSE(screen.loadOnAppear);
    in.load = {State::failed, FeedbackFailure(FeedbackFailure::Kind::offline)};
    EXPECT_EQ(QuestionnaireScreen::make(in).loadFailure, key("quest.loadFailure"));
    // Ready without a form means there is nothing to answer, which is a different body from a form
    // that has no questions.
    in.load = {State::ready, std::nullopt};
    EXPECT_EQ(QuestionnaireScreen::make(in).body, Body::nothing);

    // A form without questions or intro still offers the hint and the send button.
    in.form = Questionnaire{};
    // A failed send shows its text but leaves the button enabled, so the participant can try
    // again.
    in.failure = FeedbackFailure(FeedbackFailure::Kind::failed);
    screen = QuestionnaireScreen::make(in);
    EXPECT_EQ(screen.body, Body::form);
    EXPECT_FALSE(screen.intro);
    EXPECT_TRUE(screen.questions.empty());
    EXPECT_EQ(screen.privacyHint, key("common.privacyHint"));
    EXPECT_TRUE(screen.sendEnabled);
    EXPECT_EQ(screen.failure, key("code.err.failed"));
}

}  // namespace
}  // namespace tolvane
