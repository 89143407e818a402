/*
 * Builds the rows of the sending stage once, then on each render computes a fresh SendScreen and
 * writes it into them. The order of additions in the constructor is the order from top to bottom.
 * The retrying row, the spinner row and the bar exclude one another, because each is tied to a
 * different value of SendScreen::Progress.
 */
#include "TolvaneVarirodeMac/Screens/SendScreenWidget.hpp"

#include <QGroupBox>

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

SendScreenWidget::SendScreenWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = column(this, 16, 320);
    title_ = label(layout, Font::title);
    facts_ = new QGroupBox;
    auto* facts = new QVBoxLayout(facts_);
    facts->setSpacing(4);
    facts->setContentsMargins(4, 4, 4, 4);
    duration_ = label(facts, Font::monospaced);
    paused_ = label(facts, Font::monospaced);
    size_ = label(facts);
    layout->addWidget(facts_);
    retrying_ = label(layout, Font::body, ScreenTint::orange);
    verifying_ = new QWidget;
    auto* verifying = new QHBoxLayout(verifying_);
    verifying->setContentsMargins(0, 0, 0, 0);
    spinner(verifying);
    verifyingText_ = label(verifying);
    verifying->addStretch();
    layout->addWidget(verifying_);
    progress_ = label(layout);
    bar_ = new QProgressBar;
    bar_->setRange(0, 100);
    layout->addWidget(bar_);
    memory_ = label(layout, Font::callout, ScreenTint::secondary);
    layout->addStretch(1);
}

void SendScreenWidget::render(const SendScreen::Input& input) {
    const SendScreen s = SendScreen::make(input, Strings::current().locale());
    put(title_, s.title);
    facts_->setVisible(s.facts.has_value());
    // Without facts the hidden box keeps its former texts.
    if (s.facts) {
        put(duration_, s.facts->duration);
        put(paused_, s.facts->paused);
        put(size_, s.facts->size);
    }
    using Progress = SendScreen::Progress;
    put(retrying_, s.progress == Progress::retrying ? std::optional(s.progressText) : std::nullopt,
        retrySymbol);
    verifying_->setVisible(s.progress == Progress::verifying);
    // Written in every state; the enclosing row is visible only while verifying.
    put(verifyingText_, s.progressText);
    put(progress_, s.progress == Progress::bar ? std::optional(s.progressText) : std::nullopt);
    bar_->setVisible(s.progress == Progress::bar);
    // QProgressBar ignores a value outside its range of 0 to 100 and stays where it was.
    bar_->setValue(static_cast<int>(s.percent));
    // The number is written into the format itself; a lone % is no placeholder to QProgressBar, so
    // 45 reads "45%".
    bar_->setFormat(QString::number(s.percent) + "%");
    put(memory_, s.memory, Symbol::lock);
}

}  // namespace tolvane
