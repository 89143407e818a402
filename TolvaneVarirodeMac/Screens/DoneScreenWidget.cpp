/*
 * Builds the done screen's widgets once and refills them from a freshly made DoneScreen on each
 * `render`. User actions leave by two routes: contact and done go through the hooks, retry goes to
 * the feedback actions. The widget decides nothing about what to show; the contact URL is the one
 * piece of rendered data it keeps for a later click.
 */
#include "TolvaneVarirodeMac/Screens/DoneScreenWidget.hpp"

#include <QGroupBox>

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

DoneScreenWidget::DoneScreenWidget(Hooks hooks, FeedbackActions& feedback, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), feedback_(feedback) {
    auto* layout = column(this, 12, 360);
    title_ = label(layout, Font::title);
    body_ = label(layout);
    // Created without a parent; adding it to the layout below gives it one, and with that an
    // owner.
    auto* group = new QGroupBox;
    auto* facts = new QVBoxLayout(group);
    facts->setSpacing(6);
    facts->setContentsMargins(4, 4, 4, 4);
    received_ = label(facts, Font::body, ScreenTint::green);
    receipt_ = label(facts);
    // Lets the user select the receipt with the mouse in order to copy it.
    receipt_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    time_ = label(facts, Font::monospaced);
    files_ = label(facts);
    notesPending_ = label(facts, Font::body, ScreenTint::orange);
    questionnairePending_ = label(facts, Font::body, ScreenTint::orange);
    layout->addWidget(group);
    failure_ = label(layout, Font::body, ScreenTint::red);
    auto* contactRow = new QHBoxLayout;
    contact_ = button(contactRow);
    // Flat, coloured and underlined so that it reads as a link while staying a button with a click
    // signal.
    contact_->setFlat(true);
    contact_->setStyleSheet("color: #0a63c9; text-decoration: underline;");
    contactRow->addStretch();
    layout->addLayout(contactRow);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    retry_ = button(buttons);
    spinner_ = spinner(buttons);
    buttons->addStretch();
    done_ = button(buttons, true);
    done_->setDefault(true);
    makeDefaultAction(this, {done_});
    layout->addLayout(buttons);

    // The URL is read at click time, so the link opens the one from the latest render. The check
    // matters because openLink takes a URL, not an optional.
    connect(contact_, &QPushButton::clicked, this, [this] {
        if (contactURL_) hooks_.openLink(*contactURL_);
    });
    connect(retry_, &QPushButton::clicked, this, [this] { feedback_.retryFeedback(); });
    connect(done_, &QPushButton::clicked, this,
            [this] { hooks_.send(flow_event::DoneDismissed{}); });
}

void DoneScreenWidget::render(const DoneScreen::Input& input) {
    const DoneScreen s = DoneScreen::make(input);
    put(title_, s.title);
    put(body_, s.body);
    put(received_, s.received ? std::optional(ScreenText::of("delivery.received")) : std::nullopt,
        checkSymbol);
    put(receipt_, s.receipt);
    put(time_, s.time);
    // `files` is looked into only when present; without it both text and symbol are absent.
    put(files_, s.files ? std::optional(s.files->text) : std::nullopt,
        s.files && s.files->warning ? std::optional(warningSymbol) : std::nullopt);
    // The tint of this line changes with its content, so it is set again on each render. The other
    // labels keep the tint given in the constructor.
    applyTint(files_, s.files ? s.files->tint : ScreenTint::primary);
    put(notesPending_, s.notesPending ? std::optional(s.notesPending->text) : std::nullopt);
    put(questionnairePending_,
        s.questionnairePending ? std::optional(s.questionnairePending->text) : std::nullopt);
    put(failure_, s.failure, warningSymbol);
    // Assigned even when absent, so that a URL from an earlier render cannot linger.
    contactURL_ = s.contact;
    put(contact_, s.contact ? std::optional(ScreenText::of("delivery.contact")) : std::nullopt);
    put(retry_, s.retryTitle, s.retryEnabled);
    spinner_->setVisible(s.spinner);
    put(done_, s.doneTitle);
}

}  // namespace tolvane
