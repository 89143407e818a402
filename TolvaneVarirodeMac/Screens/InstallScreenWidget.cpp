/*
 * Draws the install screen with Qt widgets and reports clicks through the hooks. The constructor
 * creates the widgets of every section once, in the order in which they stand on the screen, and
 * connects the buttons. `render` then asks `InstallScreen::make` for the current value and fills,
 * shows or hides those same widgets. The two link addresses are the only screen data kept between
 * renders, because the click handlers need them later.
 */
#include "TolvaneVarirodeMac/Screens/InstallScreenWidget.hpp"

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

namespace {

// A row of a small indeterminate indicator and a secondary text.
QWidget* busyRow(QBoxLayout* layout, const char* key) {
    // Spinner and text sit in a container of their own, and that container is returned, so a
    // single `setVisible` shows or hides both. The text is set here once; `render` does not touch
    // it again.
    auto* row = new QWidget;
    auto* inner = new QHBoxLayout(row);
    inner->setContentsMargins(0, 0, 0, 0);
    spinner(inner);
    put(label(inner, Font::body, ScreenTint::secondary), ScreenText::of(key));
    inner->addStretch();
    layout->addWidget(row);
    return row;
}

// Looks like a hyperlink but remains a push button, so it has the same `clicked` signal as the
// other buttons and leaves opening the address to the hook.
QPushButton* link(QBoxLayout* layout) {
    auto* b = button(layout);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet("color: #0a63c9; text-decoration: underline; text-align: left;");
    return b;
}

}  // namespace

// The order of the calls below is the order on the screen, from top to bottom. Most texts are left
// to `render`, so the widget shows its real content only after the first render.
InstallScreenWidget::InstallScreenWidget(Hooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)) {
    auto* layout = column(this, 14, 360);
    title_ = label(layout, Font::title);
    game_ = label(layout, Font::headline);
    instructions_ = label(layout);
    // Lets the user select the instructions and copy parts of them.
    instructions_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The links share one container, so the whole row can be hidden together with its margins and
    // spacing.
    links_ = new QWidget;
    auto* linkRow = new QHBoxLayout(links_);
    linkRow->setContentsMargins(0, 0, 0, 0);
    linkRow->setSpacing(18);
    redeem_ = link(linkRow);
    store_ = link(linkRow);
    linkRow->addStretch();
    layout->addWidget(links_);
    steamHint_ = label(layout, Font::body, ScreenTint::secondary);
    hint_ = label(layout, Font::body, ScreenTint::secondary);
    size_ = label(layout, Font::body, ScreenTint::secondary);
    checking_ = busyRow(layout, "code.checking");
    bar_ = new QProgressBar;
    // Matches the percentage that `render` sets. QProgressBar ignores values outside its range.
    bar_->setRange(0, 100);
    layout->addWidget(bar_);
    progressLine_ = label(layout, Font::callout, ScreenTint::secondary);
    installed_ = label(layout);
    opening_ = busyRow(layout, "install.opening");
    notice_ = label(layout, Font::body, ScreenTint::red);
    auto* revealRow = new QHBoxLayout;
    reveal_ = button(revealRow);
    revealRow->addStretch();
    layout->addLayout(revealRow);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    back_ = button(buttons);
    buttons->addStretch();
    // A separate container for the refresh indicator in the button row, apart from the `checking_`
    // row, which stands for the Steam check of the installing step.
    refreshing_ = new QWidget;
    auto* refreshRow = new QHBoxLayout(refreshing_);
    refreshRow->setContentsMargins(0, 0, 0, 0);
    spinner(refreshRow);
    put(label(refreshRow, Font::body, ScreenTint::secondary), ScreenText::of("code.checking"));
    buttons->addWidget(refreshing_);
    main_ = button(buttons, true);
    cancel_ = button(buttons);
    open_ = button(buttons, true);
    layout->addLayout(buttons);
    // Both can be the default action because they are never offered together: `make` gives the
    // main button in the ready step and the open button in the installed step.
    makeDefaultAction(this, {main_, open_});

    // Builds a click handler for a fixed event. The event is captured by value, so each connection
    // owns its copy after this constructor has returned.
    const auto sender = [this](FlowEvent event) { return [this, event] { hooks_.send(event); }; };
    connect(back_, &QPushButton::clicked, this, sender(flow_event::Back{}));
    connect(main_, &QPushButton::clicked, this, sender(flow_event::InstallPressed{}));
    connect(cancel_, &QPushButton::clicked, this, sender(flow_event::CancelInstallPressed{}));
    connect(open_, &QPushButton::clicked, this, sender(flow_event::OpenGamePressed{}));
    connect(reveal_, &QPushButton::clicked, this, [this] { hooks_.revealGames(); });
    // The address is read at the time of the click, not when connecting, so the link follows the
    // latest render. Without an address the click does nothing.
    connect(redeem_, &QPushButton::clicked, this, [this] {
        if (redeemURL_) hooks_.openLink(*redeemURL_);
    });
    connect(store_, &QPushButton::clicked, this, [this] {
        if (storeURL_) hooks_.openLink(*storeURL_);
    });
}

// Sets every widget on each call, including those of the sections not shown, so nothing from the
// previous step can linger. It may be called with any input, in any order.
void InstallScreenWidget::render(const InstallScreen::Input& input) {
    const InstallScreen s =
        InstallScreen::make(input, hooks_.sharedNotice, Strings::current().locale());
    using Section = InstallScreen::Section;
    put(title_, s.title);
    put(game_, s.gameLine);
    const bool steam = s.section == Section::steamInstructions;
    put(instructions_, steam ? std::optional(ScreenText::plain(s.instructions)) : std::nullopt);
    links_->setVisible(steam);
    // Stored even when empty: this clears the address of an earlier session for the click
    // handlers.
    redeemURL_ = s.redeemLink;
    storeURL_ = s.storeLink;
    put(redeem_,
        s.redeemLink ? std::optional(ScreenText::of("install.steam.redeem")) : std::nullopt);
    put(store_, s.storeLink ? std::optional(ScreenText::of("install.steam.store")) : std::nullopt);
    put(steamHint_, steam ? std::optional(ScreenText::of("install.steam.hint")) : std::nullopt);
    const bool download = s.section == Section::downloadHint;
    put(hint_, download ? std::optional(ScreenText::of("install.hint")) : std::nullopt);
    put(size_, s.sizeLine);
    checking_->setVisible(s.section == Section::checking);
    bar_->setVisible(s.section == Section::progress);
    // In the other sections the percentage keeps its initial 0, so the hidden bar is reset and a
    // later download does not begin with an old value. The format is written from the same number,
    // so 42 reads "42%".
    bar_->setValue(static_cast<int>(s.percent));
    bar_->setFormat(QString::number(s.percent) + "%");
    put(progressLine_,
        s.section == Section::progress ? std::optional(s.progressLine) : std::nullopt);
    put(installed_, s.section == Section::installed
                        ? std::optional(ScreenText::of("install.installed"))
                        : std::nullopt);
    opening_->setVisible(s.section == Section::opening);
    put(notice_, s.notice, warningSymbol);
    put(reveal_, s.revealButton ? std::optional(ScreenText::of("install.reveal")) : std::nullopt);

    put(back_, s.backButton ? std::optional(ScreenText::of("common.back")) : std::nullopt);
    refreshing_->setVisible(s.refreshIndicator);
    put(main_, s.mainButton, s.mainEnabled);
    // The default flag follows whether the button is offered, not whether it is enabled, so a
    // refresh does not take it away. `open_` gets the same treatment below, which moves the flag
    // between the two as the step changes.
    main_->setDefault(s.mainButton.has_value());
    put(cancel_, s.cancelButton ? std::optional(ScreenText::of("install.cancel")) : std::nullopt);
    put(open_, s.openButton ? std::optional(ScreenText::of("install.open")) : std::nullopt);
    open_->setDefault(s.openButton);
}

}  // namespace tolvane
