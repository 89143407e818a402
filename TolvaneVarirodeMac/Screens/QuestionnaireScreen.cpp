/*
 * Builds the value that the questionnaire screen draws from the load state, the form and the raw
 * answers. `make` first settles the notice and the load state and returns early unless a form is
 * ready. It then turns each question into an editor that fits its rules and attaches issues on
 * request. Answers stay strings keyed by question id; the helpers below word notices, issues and
 * number hints and parse ratings.
 */
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreen.hpp"

#include <map>

#include "HostKit/Text/CLocaleNumber.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreen.hpp"

namespace tolvane {

namespace {

// Only an outdated or rejected questionnaire leaves the form editable. The test names the
// exceptions, so a notice added later locks the form unless it is listed here.
bool locks(QuestionnaireScreen::Notice notice) {
    using Notice = QuestionnaireScreen::Notice;
    return notice != Notice::outdated && notice != Notice::rejected;
}

}  // namespace

QuestionnaireScreen QuestionnaireScreen::make(const Input& in) {
    QuestionnaireScreen screen;
    screen.title = ScreenText::of("quest.title");
    screen.videoStatus = ScreenText::of("quest.videoStatus");
    // Done before the load state is looked at, so the notice is also present while the form is
    // loading or has failed to load.
    if (in.notice) {
        screen.notice = text(*in.notice);
        screen.editingLocked = locks(*in.notice);
    }
    screen.otherEnabled = !in.busy;
    // Idle and loading share the same body; this flag tells them apart, so that a load is asked
    // for only if none has been started.
    screen.loadOnAppear = in.load.state == Load::State::idle;

    switch (in.load.state) {
        case Load::State::idle:
        case Load::State::loading:
            screen.body = Body::loading;
            return screen;
        case Load::State::failed:
            screen.body = Body::loadFailed;
            // A failed load without details counts as a general failure; only the outdated kind
            // has its own text.
            screen.loadFailure = ScreenText::of(
                in.load.failure && in.load.failure->kind == FeedbackFailure::Kind::outdated
                    ? "quest.outdated"
                    : "quest.loadFailure");
            return screen;
        case Load::State::ready:
            // Loaded, but without a form: the body is left empty instead of showing a form with no
            // questions.
            if (!in.form) {
                screen.body = Body::nothing;
                return screen;
            }
            break;
    }

    screen.body = Body::form;
    const Questionnaire& form = *in.form;
    if (!form.intro.empty()) screen.intro = ScreenText::plain(form.intro);
    // Indexed by question id for the lookup in the loop. `emplace` keeps the first issue if an id
    // should come twice.
    std::map<std::string, QuestionnaireIssue> issues;
    for (auto& [id, issue] : QuestionnaireIssues::issues(form, in.raw)) issues.emplace(id, issue);

    for (const QuestionnaireQuestion& q : form.questions) {
        // A question without an entry is treated like one with an empty answer.
        const auto found = in.raw.find(q.id);
        const std::string answer = found == in.raw.end() ? std::string() : found->second;
        Question question;
        question.id = q.id;
        question.heading =
            ScreenText::of(q.required ? "quest.required" : "quest.optional", q.prompt);
        // The type of the rules selects the editor at compile time. The last branch takes every
        // remaining type, so a new kind of rules without `options` fails to compile until it gets
        // a branch of its own.
        std::visit(
            [&](const auto& rules) {
                using R = std::decay_t<decltype(rules)>;
                if constexpr (std::is_same_v<R, QuestionnaireNumberRules>) {
                    question.editor =
                        NumberEditor{answer, numberHint(rules.min, rules.max, rules.integer)};
                } else if constexpr (std::is_same_v<R, QuestionnaireRatingRules>) {
                    RatingEditor editor;
                    editor.max = rules.max;
                    // An answer that is no number or lies outside 1 to `max` selects nothing. With
                    // a `max` of 5, the answer "7" leaves the rating unselected, but an optional
                    // question still gets its clear button, because the raw answer is not empty
                    // and can be removed.
                    const auto rating = ratingOf(answer);
                    if (rating && *rating >= 1 && *rating <= rules.max) editor.selected = rating;
                    editor.clearButton = !q.required && !answer.empty();
                    question.editor = editor;
                } else if constexpr (std::is_same_v<R, QuestionnaireTextRules>) {
                    // The counter counts Unicode scalars, not bytes: a precomposed "é" takes two
                    // bytes in UTF-8 but counts as 1 against `maxLength`.
                    question.editor = TextEditor{
                        answer,
                        ScreenText::of("quest.chars",
                                       static_cast<std::int64_t>(Unicode::scalarCount(answer)),
                                       rules.maxLength)};
                } else {
                    OptionsEditor editor;
                    // The "choose" entry takes index 0, which moves each option up by one.
                    editor.entries.push_back({ScreenText::of("quest.choose"), ""});
                    for (const QuestionnaireOption& option : rules.options) {
                        // The size before the push is the index this option is about to get: for
                        // the second option the list already holds two entries, so `selected`
                        // becomes 2.
                        if (option.id == answer) editor.selected = editor.entries.size();
                        editor.entries.push_back({ScreenText::plain(option.label), option.id});
                    }
                    question.editor = editor;
                }
            },
            q.rules);
        // Issues are worked out on each call but shown only if asked for, so an untouched form
        // does not open full of errors.
        if (in.showIssues) {
            if (const auto issue = issues.find(q.id); issue != issues.end()) {
                question.issue = text(issue->second);
            }
        }
        screen.questions.push_back(std::move(question));
    }
    screen.privacyHint = ScreenText::of("common.privacyHint");
    if (in.failure) screen.failure = DoneScreen::text(*in.failure);
    // Open issues do not disable sending; only a running send or a locking notice does.
    screen.sendEnabled = !in.busy && !screen.editingLocked;
    screen.sending = in.busy;
    return screen;
}

// Every notice has its own text. The return after the switch covers only values outside the
// enumeration.
ScreenText QuestionnaireScreen::text(Notice notice) {
    switch (notice) {
        case Notice::upgradeRequired:
            return ScreenText::of("quest.updateRequired");
        case Notice::outdated:
            return ScreenText::of("quest.outdated");
        case Notice::rejected:
            return ScreenText::of("quest.error");
        case Notice::pendingRetry:
            return ScreenText::of("quest.pending");
        case Notice::sessionEnded:
            return ScreenText::of("delivery.reauth");
        case Notice::closed:
            return ScreenText::of("code.err.closed");
    }
    return ScreenText::of("quest.error");
}

// Only the length issue carries a number, the allowed length, into its text.
ScreenText QuestionnaireScreen::text(const QuestionnaireIssue& issue) {
    using Kind = QuestionnaireIssue::Kind;
    switch (issue.kind) {
        case Kind::required:
            return ScreenText::of("quest.errRequired");
        case Kind::notNumber:
            return ScreenText::of("quest.errNumber");
        case Kind::notInteger:
            return ScreenText::of("quest.errInteger");
        case Kind::outOfRange:
            return ScreenText::of("quest.errRange");
        case Kind::unknownOption:
            return ScreenText::of("quest.errOption");
        case Kind::tooLong:
            return ScreenText::of("quest.errLength", issue.allowedLength);
    }
    return ScreenText::of("quest.errRequired");
}

// Puts the allowed range, if there is one, before the kind of number. A minimum of "1" without a
// maximum, for an integer, gives the "quest.numberMinimum" text with 1, a space and the
// "quest.numberInteger" text; without bounds the kind stands alone.
ScreenText QuestionnaireScreen::numberHint(const std::optional<std::string>& min,
                                           const std::optional<std::string>& max, bool integer) {
    std::string range;
    if (min && max) {
        range = ScreenText::of("quest.numberRange", *min, *max).resolved();
    } else if (min) {
        range = ScreenText::of("quest.numberMinimum", *min).resolved();
    } else if (max) {
        range = ScreenText::of("quest.numberMaximum", *max).resolved();
    }
    const std::string kind = tr(integer ? "quest.numberInteger" : "quest.numberDecimal");
    // Two looked-up parts joined by one space; the joined text is shown as it stands.
    return ScreenText::plain(range.empty() ? kind : range + " " + kind);
}

// Empty if the answer cannot be read as an integer. The range is not checked here; `make` does
// that against the question's own `max`.
std::optional<std::int64_t> QuestionnaireScreen::ratingOf(const std::string& answer) {
    return CLocaleNumber::integer(answer);
}

}  // namespace tolvane
