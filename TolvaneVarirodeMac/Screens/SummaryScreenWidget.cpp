/*
 * Builds the summary stage's widgets once and then refills them from a freshly derived
 * `SummaryScreen` on each `render`. Clicks go out through the three hooks and change nothing here,
 * so the screen follows a click only when the owner renders again. The delivery status block comes
 * separately, through `setDeliveryStatus`, and may be absent.
 */
#include "TolvaneVarirodeMac/Screens/SummaryScreenWidget.hpp"

#include <QGroupBox>

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

SummaryScreenWidget::SummaryScreenWidget(Hooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)) {
    auto* outer = column(this, 0, 380);
    outer->setContentsMargins(0, 0, 0, 0);
    // Everything sits in this inner widget, so `render` can hide the whole content without hiding
    // the stage itself.
    content_ = new QWidget;
    outer->addWidget(content_);
    auto* layout = column(content_, 12, 380);
    title_ = label(layout, Font::title);
    reason_ = label(layout);
    facts_ = new QGroupBox;
    auto* facts = new QVBoxLayout(facts_);
    facts->setSpacing(6);
    facts->setContentsMargins(4, 4, 4, 4);
    duration_ = label(facts, Font::monospaced);
    paused_ = label(facts, Font::monospaced);
    file_ = label(facts);
    size_ = label(facts);
    layout->addWidget(facts_);
    requirement_ = label(layout);
    noFile_ = label(layout, Font::body, ScreenTint::red);
    // An empty slot keeps the block's place in the column, whenever the block is set.
    deliverySlot_ = new QVBoxLayout;
    layout->addLayout(deliverySlot_);
    localOnly_ = label(layout, Font::callout, ScreenTint::secondary);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    reveal_ = button(buttons);
    buttons->addStretch();
    again_ = button(buttons);
    send_ = button(buttons, true);
    done_ = button(buttons);
    layout->addLayout(buttons);
    // No button of this screen is its default: Return presses only a focused one.
    makeDefaultAction(this);
    // These three titles never change; the done button gets its title in `render`, because it
    // depends on the input.
    put(reveal_, ScreenText::of("sum.reveal"));
    put(again_, ScreenText::of("sum.again"));
    put(send_, ScreenText::of("delivery.send"));

    // The hooks are called unchecked, and an empty `std::function` throws, so the owner must fill
    // all three.
    connect(reveal_, &QPushButton::clicked, this, [this] { hooks_.revealRecording(); });
    connect(again_, &QPushButton::clicked, this, [this] { hooks_.continueRecording(); });
    connect(send_, &QPushButton::clicked, this, [this] { hooks_.send(flow_event::SendPressed{}); });
    connect(done_, &QPushButton::clicked, this,
            [this] { hooks_.send(flow_event::SummaryDismissed{}); });
}

void SummaryScreenWidget::setDeliveryStatus(QWidget* status) {
    // Deleting the old block also takes it out of the slot; null leaves the slot empty.
    delete deliveryStatus_;
    deliveryStatus_ = status;
    if (status) deliverySlot_->addWidget(status);
}

void SummaryScreenWidget::render(const SummaryScreen::Input& input) {
    const SummaryScreen s = SummaryScreen::make(input, Strings::current().locale());
    content_->setVisible(!s.empty);
    // The old texts stay in the hidden widgets until the next summary overwrites them.
    if (s.empty) return;
    put(title_, s.title);
    put(reason_, s.reason);
    put(duration_, s.duration);
    put(paused_, s.paused);
    put(file_, s.file);
    put(size_, s.size);
    put(requirement_, s.requirement, s.requirementMet ? checkSymbol : clockSymbol);
    applyTint(requirement_, s.requirementMet ? ScreenTint::green : ScreenTint::orange);
    put(noFile_, s.noFile ? std::optional(ScreenText::of("sum.noFile")) : std::nullopt,
        warningSymbol);
    if (deliveryStatus_) deliveryStatus_->setVisible(s.deliveryStatus);
    put(localOnly_, s.localOnly);
    // Reveal keeps its place and is only greyed out, while the next two buttons disappear when not
    // offered.
    reveal_->setEnabled(s.revealEnabled);
    again_->setVisible(s.again);
    send_->setVisible(s.send);
    put(done_, s.doneTitle);
}

}  // namespace tolvane
