#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/FeedbackActions.hpp"
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreen.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tolvane {

// The questionnaire stage: the server's form with one editor per question rule. The editors
// are built once per form and afterwards only updated, so typing keeps its cursor and focus.
class QuestionnaireScreenWidget final : public QWidget {
public:
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
    };

    QuestionnaireScreenWidget(Hooks hooks, FeedbackActions& feedback, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(QuestionnaireScreenWidget)

    void render(const QuestionnaireScreen::Input& input);
    // The screen was shown: asks for the form when nothing was loaded yet.
    void appeared();

    // The editor parts of question `id`, for tests and the journey.
    struct Editor {
        QWidget* block = nullptr;
        QLabel* heading = nullptr;
        QLabel* issue = nullptr;
        QLineEdit* number = nullptr;
        QLabel* hint = nullptr;
        screen_kit::Segments rating;
        QPushButton* clear = nullptr;
        QPlainTextEdit* text = nullptr;
        QLabel* counter = nullptr;
        QComboBox* options = nullptr;
        std::vector<std::string> optionAnswers;
    };
    const Editor* editor(const std::string& id) const;
    QPushButton* sendButton() const { return send_; }
    QPushButton* otherButton() const { return other_; }
    QPushButton* retryButton() const { return retry_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    void build(const Questionnaire& form);

    Hooks hooks_;
    FeedbackActions& feedback_;
    std::optional<QuestionnaireScreen::Input> last_;
    std::optional<Questionnaire> built_;
    std::map<std::string, Editor> editors_;

    QScrollArea* scroll_;
    QLabel* title_;
    QLabel* video_;
    QLabel* notice_;
    QWidget* loading_;
    QLabel* loadFailure_;
    QPushButton* retry_;
    QWidget* formArea_;
    QLabel* intro_;
    QVBoxLayout* questions_;
    QLabel* privacy_;
    QLabel* failure_;
    QPushButton* send_;
    QProgressBar* spinner_;
    QLabel* sending_;
    QPushButton* other_;
};

}  // namespace tolvane
