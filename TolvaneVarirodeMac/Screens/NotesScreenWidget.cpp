/*
 * Shows the notes form and writes the user's edits straight into the feedback model. The
 * constructor builds one row per question plus the comment editor, and `render` later updates
 * these widgets from a fresh `NotesScreen`. Edits travel the other way, through `feedback_`, so
 * the draft there holds the answers and the widgets only mirror it.
 */
#include "TolvaneVarirodeMac/Screens/NotesScreenWidget.hpp"

#include <QPlainTextEdit>
#include <QScrollArea>

namespace tolvane {

using namespace screen_kit;

// `feedback` is kept as a reference and must outlive the widget. The rows follow the order of
// `NotesDraft::questions()`, which `NotesScreen::make` uses too, so `render` can pair them by
// index.
NotesScreenWidget::NotesScreenWidget(Hooks hooks, FeedbackActions& feedback, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), feedback_(feedback) {
    QVBoxLayout* layout = scrollingColumn(this, scroll_);

    title_ = label(layout, Font::title);
    intro_ = label(layout);
    for (const auto& question : NotesDraft::questions()) {
        auto* block = new QVBoxLayout;
        block->setSpacing(4);
        ItemRow row;
        row.id = question.id;
        row.label = label(block, Font::callout);
        row.segments = segments(block, question.lowest, question.highest);
        row.segments.name(qs(tolvane::tr("notes." + question.id)));
        // The id is copied into the handler, because the handler runs long after this loop has
        // ended.
        row.segments.onChosen(this, [this, id = question.id](std::int64_t rating) {
            feedback_.setAnswer(id, rating);
        });
        layout->addLayout(block);
        items_.push_back(row);
    }
    auto* commentBlock = new QVBoxLayout;
    commentBlock->setSpacing(4);
    commentLabel_ = label(commentBlock, Font::callout);
    comment_ = new QPlainTextEdit;
    comment_->setMinimumHeight(70);
    comment_->setMaximumHeight(120);
    // Tab moves on to the next control instead of putting a tab character into the comment.
    comment_->setTabChangesFocus(true);
    commentBlock->addWidget(comment_);
    counter_ = label(commentBlock, Font::caption);
    layout->addLayout(commentBlock);
    failure_ = label(layout, Font::body, ScreenTint::red);
    auto* buttons = new QHBoxLayout;
    send_ = button(buttons, true);
    send_->setDefault(true);
    other_ = button(buttons);
    spinner_ = spinner(buttons);
    sending_ = label(buttons, Font::body, ScreenTint::secondary);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch(1);
    makeDefaultAction(this, {send_});

    // Runs on every change of the text and passes on the whole comment, not just the difference.
    connect(comment_, &QPlainTextEdit::textChanged, this,
            [this] { feedback_.setComment(comment_->toPlainText().toStdString()); });
    connect(send_, &QPushButton::clicked, this, [this] { feedback_.submitNotes(); });
    connect(other_, &QPushButton::clicked, this, [this] { hooks_.send(flow_event::Back{}); });
}

// Turns a rating into a button index by its distance from the lowest one: with a lowest rating of
// 1, rating 4 is button 3. `at` throws for an index or rating out of range; a rating below the
// lowest wraps to a huge index and is caught as well.
QPushButton* NotesScreenWidget::segment(std::size_t index, std::int64_t rating) const {
    const auto& row = items_.at(index);
    return row.segments.buttons.at(static_cast<std::size_t>(rating - row.segments.lowest));
}

void NotesScreenWidget::render(const NotesScreen::Input& input) {
    const NotesScreen s = NotesScreen::make(input);
    put(title_, s.title);
    put(intro_, s.intro);
    // Stops at the shorter list, so a mismatch in length cannot read past the end of either.
    for (std::size_t i = 0; i < items_.size() && i < s.items.size(); ++i) {
        put(items_[i].label, s.items[i].label);
        applyTint(items_[i].label, s.items[i].missing ? ScreenTint::red : ScreenTint::primary);
        items_[i].segments.select(s.items[i].rating);
    }
    put(commentLabel_, s.commentLabel);
    comment_->setAccessibleName(qs(s.commentLabel.resolved()));
    const QString comment = qs(input.notes.comment);
    // Replacing the text resets the cursor and the undo history, so it happens only if the draft
    // really differs, not after each key press. Signals are blocked meanwhile, or `textChanged`
    // would send the text just received back to the model.
    if (comment_->toPlainText() != comment) {
        comment_->blockSignals(true);
        comment_->setPlainText(comment);
        comment_->blockSignals(false);
    }
    put(counter_, s.counter);
    QFont digits = counter_->font();
    digits.setStyleHint(QFont::Monospace);
    counter_->setFont(digits);
    applyTint(counter_, s.counterRed ? ScreenTint::red : ScreenTint::secondary);
    put(failure_, s.failure, warningSymbol);
    put(send_, ScreenText::of("notes.send"), s.sendEnabled);
    put(other_, ScreenText::of("code.hold.other"), s.otherEnabled);
    spinner_->setVisible(s.spinner);
    // The sending text comes and goes with the spinner, as both depend on the same flag.
    put(sending_, s.spinner ? std::optional(ScreenText::of("quest.sending")) : std::nullopt);
}

}  // namespace tolvane
