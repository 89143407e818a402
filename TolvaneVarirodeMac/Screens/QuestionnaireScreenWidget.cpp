/*
 * Builds and updates the Qt widgets for a form whose questions are known only at run time. The
 * constructor makes the fixed parts once; render turns each input into a QuestionnaireScreen,
 * writes it into the widgets, and calls build when the form differs from the one built last. Edits
 * go the other way: each editor's signal passes the answer as text to feedback_.setRaw under the
 * question's id. When render itself writes to a number, text or choice editor it blocks that
 * editor's signals, so a rendered value does not return as an edit.
 */
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreenWidget.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStringList>

#include "TolvaneVarirodeMac/Screens/AccessibleChoiceList.hpp"

namespace tolvane {

using namespace screen_kit;

namespace {

// The widget is made without a parent and gets one through the layout it is added to. Zero margins
// keep its contents aligned with labels placed directly in the column. Returning the widget rather
// than its layout lets callers hide the whole row.
QWidget* row(QBoxLayout* layout) {
    auto* widget = new QWidget;
    auto* inner = new QHBoxLayout(widget);
    inner->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(widget);
    return widget;
}

// The unchecked cast holds because row() installs a QHBoxLayout; pass only widgets made by row().
QBoxLayout* rowLayout(QWidget* widget) { return static_cast<QBoxLayout*>(widget->layout()); }

}  // namespace

QuestionnaireScreenWidget::QuestionnaireScreenWidget(Hooks hooks, FeedbackActions& feedback,
                                                     QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), feedback_(feedback) {
    QVBoxLayout* layout = scrollingColumn(this, scroll_);

    title_ = label(layout, Font::title);
    video_ = label(layout, Font::body, ScreenTint::green);
    notice_ = label(layout);
    loading_ = row(layout);
    spinner(rowLayout(loading_));
    // No member keeps this label: its text is set once here, and render shows or hides it together
    // with its row.
    put(label(rowLayout(loading_), Font::body, ScreenTint::secondary),
        ScreenText::of("quest.loading"));
    rowLayout(loading_)->addStretch();
    loadFailure_ = label(layout, Font::body, ScreenTint::red);
    // The row is not stored; render reaches it as the retry button's parent widget, so the button
    // has to stay a direct child of this row.
    auto* retryRow = row(layout);
    retry_ = button(rowLayout(retryRow));
    rowLayout(retryRow)->addStretch();

    formArea_ = new QWidget;
    auto* form = new QVBoxLayout(formArea_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);
    intro_ = label(form);
    // The questions' own widget, made here: assistive technology reads a screen in the order its
    // widgets were made, so questions made later than the send button would come after it.
    auto* questions = new QWidget;
    questions_ = new QVBoxLayout(questions);
    questions_->setContentsMargins(0, 0, 0, 0);
    questions_->setSpacing(14);
    form->addWidget(questions);
    privacy_ = label(form, Font::callout, ScreenTint::secondary);
    failure_ = label(form, Font::body, ScreenTint::red);
    auto* sendRow = row(form);
    send_ = button(rowLayout(sendRow), true);
    send_->setDefault(true);
    spinner_ = spinner(rowLayout(sendRow));
    sending_ = label(rowLayout(sendRow), Font::body, ScreenTint::secondary);
    rowLayout(sendRow)->addStretch();
    layout->addWidget(formArea_);

    auto* otherRow = row(layout);
    other_ = button(rowLayout(otherRow));
    rowLayout(otherRow)->addStretch();
    layout->addStretch(1);
    makeDefaultAction(this, {send_});

    put(retry_, ScreenText::of("quest.retry"));
    connect(retry_, &QPushButton::clicked, this, [this] { feedback_.loadQuestionnaire(); });
    connect(send_, &QPushButton::clicked, this, [this] { feedback_.submitQuestionnaire(); });
    connect(other_, &QPushButton::clicked, this, [this] { hooks_.send(flow_event::Back{}); });
}

// Runs make again on the last rendered input to decide whether to load. Before the first render
// last_ is empty and nothing is requested, so render has to come first.
void QuestionnaireScreenWidget::appeared() {
    if (last_ && QuestionnaireScreen::make(*last_).loadOnAppear) feedback_.loadQuestionnaire();
}

// The pointer leads into editors_, so it is valid only until the next build clears the map. An
// unknown id gives null.
const QuestionnaireScreenWidget::Editor* QuestionnaireScreenWidget::editor(
    const std::string& id) const {
    const auto found = editors_.find(id);
    return found == editors_.end() ? nullptr : &found->second;
}

void QuestionnaireScreenWidget::build(const Questionnaire& form) {
    // takeAt hands over the layout item but not its widget, so both are deleted. Deleting a
    // question's block also deletes the editors and labels inside it, which is why editors_ and
    // its raw pointers must be cleared straight after.
    while (QLayoutItem* item = questions_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    editors_.clear();
    for (const QuestionnaireQuestion& q : form.questions) {
        Editor e;
        e.block = new QWidget;
        auto* block = new QVBoxLayout(e.block);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(4);
        e.heading = label(block, Font::headline);
        // The handlers below outlive this call, so they capture their own copy of the id instead
        // of a reference into the form.
        const std::string id = q.id;
        // Exactly one branch runs per question, so only the pointers for its rule are set; the
        // others stay null, and render and the tab chain test for that. The last branch takes
        // whatever is not a number, rating or text rule and reads rules.options.
        std::visit(
            [&](const auto& rules) {
                using R = std::decay_t<decltype(rules)>;
                if constexpr (std::is_same_v<R, QuestionnaireNumberRules>) {
                    e.number = new QLineEdit;
                    e.number->setMaximumWidth(220);
                    block->addWidget(e.number);
                    e.hint = label(block, Font::caption, ScreenTint::secondary);
                    // Every change of the text, however it comes: typed, pasted, or set by
                    // assistive technology (which sets the whole text, and is no edit to Qt).
                    // The screen's own writes block the signal.
                    connect(e.number, &QLineEdit::textChanged, this,
                            [this, id](const QString& text) {
                                feedback_.setRaw(id, text.toStdString());
                            });
                } else if constexpr (std::is_same_v<R, QuestionnaireRatingRules>) {
                    auto* line = row(block);
                    e.rating = segments(rowLayout(line), 1, rules.max);
                    // The chosen value travels as decimal text: choosing 4 stores "4", the same
                    // form that ratingOf reads back.
                    e.rating.onChosen(this, [this, id](std::int64_t value) {
                        feedback_.setRaw(id, std::to_string(value));
                    });
                    e.clear = button(rowLayout(line));
                    put(e.clear, ScreenText::of("quest.clear"));
                    rowLayout(line)->addStretch();
                    // Clearing stores an empty answer and leaves the segments alone; they change
                    // when a later render selects the new state.
                    connect(e.clear, &QPushButton::clicked, this,
                            [this, id] { feedback_.setRaw(id, ""); });
                } else if constexpr (std::is_same_v<R, QuestionnaireTextRules>) {
                    e.text = new QPlainTextEdit;
                    e.text->setMinimumHeight(70);
                    e.text->setMaximumHeight(120);
                    // Tab moves on to the next widget instead of typing a tab character, which the
                    // focus chain set below depends on.
                    e.text->setTabChangesFocus(true);
                    block->addWidget(e.text);
                    e.counter = label(block, Font::caption, ScreenTint::secondary);
                    // The handler captures this plain pointer because e is a local that is moved
                    // into the map at the end of the loop pass.
                    QPlainTextEdit* editor = e.text;
                    connect(editor, &QPlainTextEdit::textChanged, this, [this, id, editor] {
                        feedback_.setRaw(id, editor->toPlainText().toStdString());
                    });
                } else {
                    e.options = new QComboBox;
                    e.options->setMaximumWidth(320);
                    AccessibleChoiceList::install(e.options);
                    block->addWidget(e.options);
                    // Position 0 stands for the "choose" entry and stores an empty answer, so
                    // option i of the rules sits at position i + 1. This has to match the order of
                    // the entries that render fills in.
                    e.optionAnswers.push_back("");
                    for (const QuestionnaireOption& option : rules.options) {
                        e.optionAnswers.push_back(option.id);
                    }
                    // The handler keeps its own copy, since e and its vector are moved away. With
                    // options a and b the list is "", a, b, so index 2 stores b.
                    auto answers = e.optionAnswers;
                    // Every change of the choice, whoever makes it (a click, the arrow keys,
                    // assistive technology); the screen's own writes block the signal.
                    connect(
                        e.options, &QComboBox::currentIndexChanged, this,
                        [this, id, answers](int index) {
                            // Qt reports index -1 when a combo box has no current item; the check
                            // keeps that from being used as a position.
                            if (index >= 0 && static_cast<std::size_t>(index) < answers.size()) {
                                feedback_.setRaw(id, answers[static_cast<std::size_t>(index)]);
                            }
                        });
                }
            },
            q.rules);
        // Made after the editor so that the problem appears beneath it, whichever branch ran.
        e.issue = label(block, Font::callout, ScreenTint::red);
        questions_->addWidget(e.block);
        editors_.emplace(id, std::move(e));
    }
    // Editors made now would come after the buttons in the focus chain: Tab follows the form
    // from its first question down to the send button.
    std::vector<QWidget*> chain{retry_};
    // For a number question followed by a rating, the chain is retry, the number field, the
    // rating's buttons, its clear button, send, then the other button.
    for (const QuestionnaireQuestion& q : form.questions) {
        const Editor& e = editors_.at(q.id);
        for (QWidget* w : std::initializer_list<QWidget*>{e.number, e.text, e.options}) {
            if (w) chain.push_back(w);
        }
        chain.insert(chain.end(), e.rating.buttons.begin(), e.rating.buttons.end());
        if (e.clear) chain.push_back(e.clear);
    }
    chain.push_back(send_);
    chain.push_back(other_);
    // setTabOrder links just two widgets, so the chain is joined pair by pair, starting with the
    // second entry.
    for (std::size_t i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);
    // render compares the next form with this copy. It is set last, once the editors for the form
    // exist.
    built_ = form;
}

void QuestionnaireScreenWidget::render(const QuestionnaireScreen::Input& input) {
    // Kept for appeared(), which may be called without new input. It is stored before the early
    // return below, so the loading and failed states are remembered too.
    last_ = input;
    const QuestionnaireScreen s = QuestionnaireScreen::make(input);
    using Body = QuestionnaireScreen::Body;
    put(title_, s.title);
    put(video_, s.videoStatus, checkSymbol);
    put(notice_, s.notice, infoSymbol);
    loading_->setVisible(s.body == Body::loading);
    put(loadFailure_, s.loadFailure, warningSymbol);
    // Hides the row rather than the button, so no empty row takes up space in the column.
    retry_->parentWidget()->setVisible(s.body == Body::loadFailed);
    formArea_->setVisible(s.body == Body::form);
    put(other_, ScreenText::of("code.hold.other"), s.otherEnabled);
    // Outside the form state the hidden form area keeps its old contents; nothing below is needed
    // until the form is shown again.
    if (s.body != Body::form) return;

    // An equal form keeps its widgets, and with them the cursor, focus and scroll position. Any
    // difference in the form rebuilds all questions.
    if (!built_ || !input.form || *built_ != *input.form) build(*input.form);
    put(intro_, s.intro);
    for (const auto& question : s.questions) {
        const auto found = editors_.find(question.id);
        if (found == editors_.end()) continue;
        Editor& e = found->second;
        // Disabling the block disables every editor inside it, including the rating's clear
        // button.
        e.block->setEnabled(!s.editingLocked);
        put(e.heading, question.heading);
        put(e.issue, question.issue);
        // Each editor is named by its question, for assistive technology.
        const QString heading = qs(question.heading.resolved());
        if (e.number) e.number->setAccessibleName(heading);
        if (e.text) e.text->setAccessibleName(heading);
        if (e.options) e.options->setAccessibleName(heading);
        if (e.rating.row) e.rating.name(heading);
        // The question is added to the name because several ratings can each have a clear button
        // with the same visible text.
        if (e.clear) e.clear->setAccessibleName(qs(tolvane::tr("quest.clear")) + ": " + heading);
        // What the screen says next to the editor: the problem with the answer, then the hint
        // or the count of characters.
        QStringList help;
        if (question.issue) help << qs(question.issue->resolved());
        std::visit(
            [&](const auto& ed) {
                using E = std::decay_t<decltype(ed)>;
                if constexpr (std::is_same_v<E, QuestionnaireScreen::NumberEditor>) {
                    // Setting the text moves the cursor to the end, so a field that already shows
                    // this value is left alone. Otherwise typing in the middle of a number would
                    // make the cursor jump.
                    if (e.number && e.number->text() != qs(ed.text)) {
                        const QSignalBlocker block(e.number);
                        e.number->setText(qs(ed.text));
                    }
                    if (e.hint) put(e.hint, ed.hint);
                    help << qs(ed.hint.resolved());
                } else if constexpr (std::is_same_v<E, QuestionnaireScreen::RatingEditor>) {
                    e.rating.select(ed.selected);
                    if (e.clear) e.clear->setVisible(ed.clearButton);
                } else if constexpr (std::is_same_v<E, QuestionnaireScreen::TextEditor>) {
                    // setPlainText also resets the cursor and the undo history, so it runs only
                    // when the text really differs.
                    if (e.text && e.text->toPlainText() != qs(ed.text)) {
                        e.text->blockSignals(true);
                        e.text->setPlainText(qs(ed.text));
                        e.text->blockSignals(false);
                    }
                    if (e.counter) put(e.counter, ed.counter);
                    help << qs(ed.counter.resolved());
                } else {
                    // Leaves only this lambda; the description below is still updated for the
                    // question.
                    if (!e.options) return;
                    e.options->blockSignals(true);
                    // A newly built box is empty, so the first render fills it. Later renders have
                    // the same count and only relabel the items, without emptying the list.
                    // Signals stay blocked throughout, because clearing, adding the first item and
                    // setting the index each change the current index.
                    if (e.options->count() != static_cast<int>(ed.entries.size())) {
                        e.options->clear();
                        for (const auto& entry : ed.entries) {
                            e.options->addItem(qs(entry.label.resolved()));
                        }
                    } else {
                        for (std::size_t i = 0; i < ed.entries.size(); ++i) {
                            e.options->setItemText(static_cast<int>(i),
                                                   qs(ed.entries[i].label.resolved()));
                        }
                    }
                    e.options->setCurrentIndex(static_cast<int>(ed.selected));
                    e.options->blockSignals(false);
                }
            },
            question.editor);
        // Ratings and choices add no hint, so their description is the problem alone, or empty.
        // Once the problem is gone, the empty text replaces the old one.
        const QString description = help.join(' ');
        for (QWidget* editor :
             {static_cast<QWidget*>(e.number), static_cast<QWidget*>(e.text),
              static_cast<QWidget*>(e.options), static_cast<QWidget*>(e.rating.row)}) {
            if (editor && editor->accessibleDescription() != description) {
                editor->setAccessibleDescription(description);
            }
        }
    }
    put(privacy_, s.privacyHint);
    put(failure_, s.failure, warningSymbol);
    put(send_, ScreenText::of("quest.send"), s.sendEnabled);
    spinner_->setVisible(s.sending);
    // Outside a running send the label is given no text at all.
    put(sending_, s.sending ? std::optional(ScreenText::of("quest.sending")) : std::nullopt);
}

}  // namespace tolvane
