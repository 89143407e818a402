/*
 * Shows the candidate list, keeps the user's selection across refreshes and reports the chosen
 * game. Requests for a new list go out through a hook, from the timer, the button or `appeared`,
 * and the answer comes back through `render`, which stores it and calls `apply`. `apply` rebuilds
 * the rows from the stored input and `selection_`, and a row picked by the user runs it again.
 * Icons are cached by process id, so a rebuild does not look them up anew.
 */
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"

#include <QListWidget>
#include <QPixmap>
#include <set>

#include "HostKit/Workspace/WindowIcon.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane {

using namespace screen_kit;

namespace {

// The application's icon in each row, in points.
constexpr int kIconSide = 22;

// Copies the window icon into an image of its own. The source pixels are packed row after row
// without gaps: at width 22, x 3 in row 2 is index 47. The target is addressed through scanLine,
// since QImage decides where its rows begin.
std::optional<QImage> desktopIcon(std::int32_t pid, int side) {
    const auto icon = hostkit::processWindowIcon(pid, static_cast<std::uint32_t>(side));
    if (!icon) return std::nullopt;
    QImage image(static_cast<int>(icon->width), static_cast<int>(icon->height),
                 QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] =
                icon->argb[static_cast<std::size_t>(y) * icon->width + static_cast<std::size_t>(x)];
        }
    }
    return image;
}

}  // namespace

GamePickerScreenWidget::GamePickerScreenWidget(Hooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), iconFor_(desktopIcon) {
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
    list_->setIconSize(QSize(kIconSide, kIconSide));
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
        // Looks the selection up again at click time, so the hook gets the full candidate and is
        // not called for a process that has left the list.
        if (const auto chosen = GamePickerScreen::selected(input_.candidates, selection_)) {
            hooks_.chooseGame(*chosen);
        }
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Skips the signals that `apply` itself causes while rebuilding, and row -1, which means
        // no current row. The upper bound guards the index below.
        if (applying_ || row < 0 || row >= static_cast<int>(input_.candidates.size())) return;
        selection_ = input_.candidates[static_cast<std::size_t>(row)].processID;
        // Runs the whole screen through `make` again, which also updates the use button.
        apply();
    });
    refreshTimer_.setInterval(3000);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { hooks_.refreshGames(); });
    refreshTimer_.start();
}

void GamePickerScreenWidget::appeared() {
    // Set before the request, so that even an answer arriving during the call would find it.
    preselectPending_ = true;
    hooks_.refreshGames();
}

void GamePickerScreenWidget::render(const GamePickerScreen::Input& input) {
    input_ = input;
    // Cleared by the first render after `appeared`. A suggested game that turns up in a later
    // refresh is marked in the list but not selected.
    if (preselectPending_) {
        preselectPending_ = false;
        std::optional<GamePickerScreen::Candidate> suggested;
        for (const auto& candidate : input_.candidates) {
            if (input_.suggested == candidate.processID) suggested = candidate;
        }
        // The selection comes from `selection_`, not from the input: `apply` overwrites the
        // input's own field.
        selection_ = GamePickerScreen::preselect(selection_, suggested);
    }
    apply();
}

// The reference points into the map and stays valid until `apply` drops that entry. The pixel side
// is rounded: at a device pixel ratio of 1.25, 22 points are 27.5 pixels and become 28.
const QIcon& GamePickerScreenWidget::iconOf(std::int32_t pid) {
    const auto known = icons_.find(pid);
    if (known != icons_.end()) return known->second;
    // The image nearest the row's size on this screen, scaled to it exactly.
    const int side = static_cast<int>(kIconSide * devicePixelRatioF() + 0.5);
    QIcon icon;
    if (const auto image = iconFor_ ? iconFor_(pid, side) : std::nullopt) {
        if (!image->isNull()) {
            QPixmap pixmap = QPixmap::fromImage(
                image->scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            // Tells Qt that the pixels are device pixels; without it the icon would count as
            // larger than the row's icon size on a high-density screen.
            pixmap.setDevicePixelRatio(devicePixelRatioF());
            icon = QIcon(pixmap);
        }
    }
    // An empty icon is stored too, so a process without one is not asked again at each refresh.
    return icons_.emplace(pid, icon).first->second;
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
    // Clearing the list and setting the current row emit currentRowChanged. The flag keeps these
    // signals from changing `selection_` or calling `apply` recursively.
    applying_ = true;
    list_->clear();
    const QString suggested = qs(tolvane::tr("game.suggested"));
    int selectedRow = -1;
    // Icons of processes that left the list go; a process id used again is looked up anew.
    std::set<std::int32_t> listed;
    for (const auto& row : s.rows) listed.insert(row.processID);
    // Must run before the rows are built, so that `iconOf` finds only entries of listed processes.
    std::erase_if(icons_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const auto& row = s.rows[i];
        QString text = qs(row.name);
        if (row.suggested) text += "    " + suggested;
        auto* item = new QListWidgetItem(iconOf(row.processID), text);
        list_->addItem(item);
        // Rows keep the order of the candidates, so this index fits both the list and
        // `input_.candidates`.
        if (row.selected) selectedRow = static_cast<int>(i);
    }
    // Stays -1 when the selected process is gone, which leaves no current row. `selection_` itself
    // is kept, so the row is selected again if that id comes back.
    list_->setCurrentRow(selectedRow);
    applying_ = false;
    put(notice_, s.notice, warningSymbol);
    use_->setEnabled(s.useEnabled);
}

}  // namespace tolvane
