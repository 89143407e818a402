/*
 * Lays out the screen shown before recording and sends its button presses on as flow events. The
 * constructor makes three alternative bottom rows, and render shows the one that ReadyScreen::make
 * picked. A click changes nothing here directly: the screen changes when render is called with new
 * input.
 */
#include "TolvaneVarirodeMac/Screens/ReadyScreenWidget.hpp"

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

ReadyScreenWidget::ReadyScreenWidget(Hooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)) {
    auto* layout = column(this, 14, 340);
    title_ = label(layout, Font::title);
    game_ = label(layout, Font::headline);
    required_ = label(layout);
    credited_ = label(layout, Font::body, ScreenTint::secondary);
    hint_ = label(layout, Font::body, ScreenTint::secondary);
    notice_ = label(layout, Font::body, ScreenTint::red);
    layout->addStretch(1);

    // Each bottom row is a widget of its own, so one setVisible call switches all its contents.
    readyRow_ = new QWidget;
    auto* ready = new QHBoxLayout(readyRow_);
    ready->setContentsMargins(0, 0, 0, 0);
    back_ = button(ready);
    ready->addStretch();
    start_ = button(ready, true);
    layout->addWidget(readyRow_);

    countdownRow_ = new QWidget;
    auto* countdown = new QHBoxLayout(countdownRow_);
    countdown->setContentsMargins(0, 0, 0, 0);
    countdown_ = label(countdown, Font::title2);
    countdown->addStretch();
    cancel_ = button(countdown);
    layout->addWidget(countdownRow_);

    startingRow_ = new QWidget;
    auto* starting = new QHBoxLayout(startingRow_);
    starting->setContentsMargins(0, 0, 0, 0);
    spinner(starting);
    // This text and the cancel title are set once, as they do not depend on the input; render does
    // not touch them.
    put(label(starting, Font::body, ScreenTint::secondary), ScreenText::of("rec.preparing"));
    starting->addStretch();
    layout->addWidget(startingRow_);

    put(cancel_, ScreenText::of("ready.cancel"));
    makeDefaultAction(this, {start_});
    connect(back_, &QPushButton::clicked, this, [this] { hooks_.send(flow_event::Back{}); });
    connect(start_, &QPushButton::clicked, this,
            [this] { hooks_.send(flow_event::StartPressed{}); });
    connect(cancel_, &QPushButton::clicked, this,
            [this] { hooks_.send(flow_event::CancelCountdown{}); });
}

void ReadyScreenWidget::render(const ReadyScreen::Input& input) {
    const ReadyScreen s = ReadyScreen::make(input, hooks_.sharedNotice);
    put(title_, s.title);
    put(game_, s.gameLine);
    put(required_, s.required);
    put(credited_, s.credited);
    put(hint_, s.hint);
    put(notice_, s.notice, warningSymbol);
    // Bottom has one value, so exactly one of the three rows is left visible.
    readyRow_->setVisible(s.bottom == ReadyScreen::Bottom::ready);
    countdownRow_->setVisible(s.bottom == ReadyScreen::Bottom::countdown);
    startingRow_->setVisible(s.bottom == ReadyScreen::Bottom::starting);
    put(back_, s.backTitle);
    put(start_, s.startTitle);
    // Return starts only from the ready row; during the countdown it does nothing here.
    start_->setDefault(s.bottom == ReadyScreen::Bottom::ready);
    // Written on every render, even while its row is hidden; make fills the text only in the
    // countdown stage.
    put(countdown_, s.countdown);
}

}  // namespace tolvane
