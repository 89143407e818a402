#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"

#include <QListWidget>

#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

GamePickerScreenWidget::GamePickerScreenWidget(Hooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)) {
    auto* layout = column(this, 14, 400);
    title_ = label(layout, Font::title);
    game_ = label(layout, Font::headline);
    intro_ = label(layout, Font::body, ScreenTint::secondary);
    none_ = label(layout, Font::body, ScreenTint::secondary);
    none_->setAlignment(Qt::AlignCenter);
    none_->setMinimumHeight(120);
    list_ = new QListWidget;
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setMinimumHeight(160);
    list_->setAccessibleName(qs(tolvane::tr("game.list")));
    layout->addWidget(list_);
    notice_ = label(layout, Font::body, ScreenTint::red);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    back_ = button(buttons);
    refresh_ = button(buttons);
    buttons->addStretch();
    use_ = button(buttons, true);
    use_->setDefault(true);
    makeDefaultAction(this, {use_});
    layout->addLayout(buttons);
    put(back_, ScreenText::of("common.back"));
    put(refresh_, ScreenText::of("game.refresh"));
    put(use_, ScreenText::of("game.use"));

    connect(back_, &QPushButton::clicked, this, [this] { hooks_.send(flow_event::Back{}); });
    connect(refresh_, &QPushButton::clicked, this, [this] { hooks_.refreshGames(); });
    connect(use_, &QPushButton::clicked, this, [this] {
        if (const auto chosen = GamePickerScreen::selected(input_.candidates, selection_)) {
            hooks_.chooseGame(*chosen);
        }
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (applying_ || row < 0 || row >= static_cast<int>(input_.candidates.size())) return;
        selection_ = input_.candidates[static_cast<std::size_t>(row)].processID;
        apply();
    });
    refreshTimer_.setInterval(3000);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { hooks_.refreshGames(); });
    refreshTimer_.start();
}

void GamePickerScreenWidget::appeared() {
    preselectPending_ = true;
    hooks_.refreshGames();
}

void GamePickerScreenWidget::render(const GamePickerScreen::Input& input) {
    input_ = input;
    if (preselectPending_) {
        preselectPending_ = false;
        std::optional<GamePickerScreen::Candidate> suggested;
        for (const auto& candidate : input_.candidates) {
            if (input_.suggested == candidate.processID) suggested = candidate;
        }
        selection_ = GamePickerScreen::preselect(selection_, suggested);
    }
    apply();
}

void GamePickerScreenWidget::apply() {
    GamePickerScreen::Input input = input_;
    input.selection = selection_;
    const GamePickerScreen s = GamePickerScreen::make(input);
    put(title_, s.title);
    put(game_, s.gameLine);
    put(intro_, s.intro);
    put(none_, s.none ? std::optional(ScreenText::of("game.none")) : std::nullopt);
    list_->setVisible(!s.none);
    applying_ = true;
    list_->clear();
    const QString suggested = qs(tolvane::tr("game.suggested"));
    int selectedRow = -1;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const auto& row = s.rows[i];
        QString text = qs(row.name);
        if (row.suggested) text += "    " + suggested;
        list_->addItem(text);
        if (row.selected) selectedRow = static_cast<int>(i);
    }
    list_->setCurrentRow(selectedRow);
    applying_ = false;
    put(notice_, s.notice, warningSymbol);
    use_->setEnabled(s.useEnabled);
}

}  // namespace tolvane
