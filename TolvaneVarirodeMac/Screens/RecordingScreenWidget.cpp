/*
 * Builds the recording view's widgets once, then refills them from a new RecordingScreen on each
 * timer tick and each render. render stores the input and the confirmation flag, refresh combines
 * them with the hook's current time, and clicks go out through the hooks. Stop only asks for the
 * flag to be raised; once render brings it back set, refresh opens the question, and a confirmed
 * answer sends StopConfirmed.
 */
#include "TolvaneVarirodeMac/Screens/RecordingScreenWidget.hpp"

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

// The hooks are called with no test for an empty function, so all three must be set. The questions
// object is kept by reference and must outlive this widget.
RecordingScreenWidget::RecordingScreenWidget(Hooks hooks, ScreenQuestions& questions,
                                             QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), questions_(questions) {
    auto* layout = column(this, 14, 360);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    dot_ = new QLabel;
    dot_->setFixedSize(12, 12);
    statusRow->addWidget(dot_);
    status_ = new QLabel;
    status_->setTextFormat(Qt::PlainText);
    applyFont(status_, Font::title2);
    statusRow->addWidget(status_);
    statusRow->addStretch();
    layout->addLayout(statusRow);
    game_ = label(layout, Font::body, ScreenTint::secondary);
    recorded_ = label(layout, Font::largeClock);
    left_ = label(layout, Font::monospaced);
    pauseLeft_ = label(layout, Font::monospaced);
    pauseRule_ = label(layout, Font::callout, ScreenTint::secondary);
    notice_ = label(layout, Font::body, ScreenTint::orange);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    spinner_ = spinner(buttons);
    pause_ = button(buttons, true);
    buttons->addStretch();
    stop_ = button(buttons);
    layout->addLayout(buttons);
    // No button of this screen is its default: Return presses only a focused one. It starts on
    // Stop, which asks before it acts: a key meant for the screen before, or pressed as the
    // window comes in front while the game is away, neither pauses nor makes the game's own pause
    // one its return no longer ends. Pause takes the focus only when the participant moves it.
    markStart(stop_);
    makeDefaultAction(this);

    // The event is looked up at click time, so this one connection sends whatever the latest
    // refresh stored, and nothing when it stored none.
    connect(pause_, &QPushButton::clicked, this, [this] {
        if (pauseSends_) hooks_.send(*pauseSends_);
    });
    connect(stop_, &QPushButton::clicked, this, [this] { hooks_.setConfirmingStop(true); });
    ticker_.setInterval(250);
    connect(&ticker_, &QTimer::timeout, this, [this] { refresh(); });
    ticker_.start();
}

void RecordingScreenWidget::render(const RecordingScreen::Input& input, bool confirmingStop) {
    input_ = input;
    confirmingStop_ = confirmingStop;
    refresh();
}

void RecordingScreenWidget::refresh() {
    // The ticker starts in the constructor and can fire before the first render has supplied an
    // input.
    if (!input_) return;
    const RecordingScreen screen = RecordingScreen::make(*input_, hooks_.now());
    // The 6 px radius is half the dot's fixed 12 px side, which makes the square a circle.
    dot_->setStyleSheet(
        QString("background: %1; border-radius: 6px;").arg(screen.dotRed ? "#e53935" : "#9e9e9e"));
    put(status_, screen.status);
    put(game_, screen.gameName ? std::optional(ScreenText::plain(*screen.gameName)) : std::nullopt);
    put(recorded_, screen.clocks ? std::optional(screen.clocks->recorded) : std::nullopt);
    put(left_, screen.clocks ? std::optional(screen.clocks->left) : std::nullopt);
    put(pauseLeft_, screen.clocks ? screen.clocks->pauseLeft : std::nullopt, pauseSymbol);
    applyTint(pauseLeft_, screen.clocks && screen.clocks->pauseLeftRed ? ScreenTint::red
                                                                       : ScreenTint::secondary);
    put(pauseRule_, screen.pauseRule);
    put(notice_, screen.notice, bellSymbol);
    spinner_->setVisible(screen.spinner);
    // Cleared on each pass, so an event from an earlier pass cannot outlast its button.
    pauseSends_.reset();
    if (screen.pauseButton) pauseSends_ = screen.pauseButton->sends;
    put(pause_, screen.pauseButton ? std::optional(screen.pauseButton->title) : std::nullopt,
        screen.pauseButton && screen.pauseButton->enabled);
    put(stop_, screen.stopButton);

    const ScreenQuestion question{screen.confirmation.title, screen.confirmation.message,
                                  screen.confirmation.confirm, screen.confirmation.cancel};
    // With the flag set, the first pass asks and later ticks update the open question; with it
    // clear, an open question is closed.
    if (confirmingStop_ && !questions_.isOpen()) {
        questions_.ask(this, question, [this](bool confirmed) {
            // Lowered here at once, for either answer: a tick arriving before the next render
            // would otherwise find the flag set with no question open, and ask again.
            confirmingStop_ = false;
            hooks_.setConfirmingStop(false);
            if (confirmed) hooks_.send(flow_event::StopConfirmed{});
        });
    } else if (confirmingStop_) {
        questions_.update(question);
    } else if (questions_.isOpen()) {
        questions_.close();
    }
}

}  // namespace tolvane
