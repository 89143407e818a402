#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/FeedbackActions.hpp"
#include "TolvaneVarirodeMac/Screens/NotesScreen.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace tolvane {

// The notes stage: seven rated items and a comment, edited in the feedback model's draft.
// The editors are built once and only updated, so typing keeps its cursor and focus.
class NotesScreenWidget final : public QWidget {
public:
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
    };

    NotesScreenWidget(Hooks hooks, FeedbackActions& feedback, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(NotesScreenWidget)

    void render(const NotesScreen::Input& input);

    // The segment of `rating` for item `index` (0...6).
    QPushButton* segment(std::size_t index, std::int64_t rating) const;
    QLabel* itemLabel(std::size_t index) const { return items_[index].label; }
    QPlainTextEdit* comment() const { return comment_; }
    QLabel* counter() const { return counter_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* otherButton() const { return other_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    struct ItemRow {
        std::string id;
        QLabel* label = nullptr;
        screen_kit::Segments segments;
    };

    Hooks hooks_;
    FeedbackActions& feedback_;
    QScrollArea* scroll_;
    QLabel* title_;
    QLabel* intro_;
    std::vector<ItemRow> items_;
    QLabel* commentLabel_;
    QPlainTextEdit* comment_;
    QLabel* counter_;
    QLabel* failure_;
    QPushButton* send_;
    QPushButton* other_;
    QProgressBar* spinner_;
    QLabel* sending_;
};

}  // namespace tolvane
