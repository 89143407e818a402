#pragma once

#include <QIcon>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreen.hpp"

class QLabel;
class QListWidget;
class QPushButton;

namespace tolvane {

// The chooseGame stage: the running applications with a window, refreshed every 3 s, the
// session's game suggested and preselected once after the first refresh.
class GamePickerScreenWidget final : public QWidget {
public:
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
        // Asks for a new list; it arrives later through `render`.
        std::function<void()> refreshGames;
        std::function<void(const GamePickerScreen::Candidate&)> chooseGame;
    };
    // The icon of the application with that process id, nearest `side` pixels; none when it
    // has none.
    using IconSource = std::function<std::optional<QImage>(std::int32_t pid, int side)>;

    explicit GamePickerScreenWidget(Hooks hooks, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(GamePickerScreenWidget)

    // `suggested` is the session's game among `candidates`, when it runs.
    void render(const GamePickerScreen::Input& input);
    // The screen was shown: refresh, and preselect the suggestion after that first answer.
    void appeared();
    // Where row icons come from; by default the icon the application's windows give the
    // desktop. Icons already shown stay.
    void setIconSource(IconSource source) { iconFor_ = std::move(source); }

    std::optional<std::int32_t> selection() const { return selection_; }
    QListWidget* list() const { return list_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* useButton() const { return use_; }

private:
    void apply();
    // The row icon of `pid`, looked up once while the process stays in the list.
    const QIcon& iconOf(std::int32_t pid);

    Hooks hooks_;
    GamePickerScreen::Input input_;
    std::optional<std::int32_t> selection_;
    bool preselectPending_ = false;
    bool applying_ = false;
    QTimer refreshTimer_;
    IconSource iconFor_;
    std::map<std::int32_t, QIcon> icons_;

    QLabel* title_;
    QLabel* game_;
    QLabel* intro_;
    QLabel* none_;
    QListWidget* list_;
    QLabel* notice_;
    QPushButton* back_;
    QPushButton* refresh_;
    QPushButton* use_;
};

}  // namespace tolvane
