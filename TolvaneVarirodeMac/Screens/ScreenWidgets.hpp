#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenModels.hpp"

class QBoxLayout;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tolvane {

class GuideMacPlayer;
class ScrollCueArea;

namespace screens {

using EventSink = std::function<void(const FlowEvent&)>;

// Shared pieces: a label that only ever shows plain text and is written only when its text
// differs, and a red warning row.
class PlainLabel;
class NoticeRow;

// The update screen: whole window (with its title) or banner above a stage screen.
class UpdateScreen final : public QWidget {
public:
    struct Actions {
        std::function<void()> install;
        std::function<void()> retry;
    };
    explicit UpdateScreen(Actions actions, QWidget* parent = nullptr);
    void apply(const UpdateScreenModel& model);

private:
    Actions actions_;
    UpdateScreenModel::Action action_ = UpdateScreenModel::Action::none;
    PlainLabel* title_;
    QWidget* progressRow_;
    PlainLabel* progressText_;
    PlainLabel* text_;
    QPushButton* button_;
};

class AccessCodeScreen final : public QWidget {
public:
    struct Actions {
        // The field's cleaned text after every edit (the flow model keeps it).
        std::function<void(const std::string&)> codeChanged;
        std::function<void(const std::string&)> submit;
    };
    explicit AccessCodeScreen(Actions actions, QWidget* parent = nullptr);
    // `codeText`: the flow model's copy of the field.
    void apply(const AccessCodeModel& model, const std::string& codeText);

    QLineEdit* field() const { return field_; }
    QPushButton* continueButton() const { return continue_; }

private:
    void edited(const QString& text);

    Actions actions_;
    QLineEdit* field_;
    NoticeRow* notice_;
    QPushButton* continue_;
    QWidget* checking_;
    QWidget* devRow_;
    PlainLabel* devText_;
};

class UnavailableScreen final : public QWidget {
public:
    UnavailableScreen(EventSink send, QWidget* parent = nullptr);
    void apply(const UnavailableModel& model);

private:
    EventSink send_;
    PlainLabel* title_;
    PlainLabel* message_;
};

class PermissionsScreen final : public QWidget {
public:
    struct Actions {
        // "Try again": reads both permissions once more.
        std::function<void()> retry;
        // Every second while shown, and when the application becomes active.
        std::function<void()> poll;
    };
    explicit PermissionsScreen(Actions actions, QWidget* parent = nullptr);
    void apply(const PermissionsModel& model);

    QPushButton* retryButton() const { return retry_; }

private:
    struct Row {
        QLabel* mark;
        PlainLabel* state;
        PlainLabel* need;
        PlainLabel* hint;
        int shown = -1;  // the mark drawn: 1 granted, 0 not, -1 none yet
    };
    Row makeGroup(QVBoxLayout* into, const char* titleKey, const char* noteKey);
    static void applyRow(Row& row, const PermissionRowModel& model);

    Actions actions_;
    Row screen_;
    Row mic_;
    QPushButton* retry_;
    QWidget* saved_;
    QTimer* poll_;
};

class HoldingScreen final : public QWidget {
public:
    HoldingScreen(EventSink send, QWidget* parent = nullptr);
    void apply(const HoldingModel& model);

private:
    EventSink send_;
    // Pending-delivery page.
    QWidget* pending_;
    PlainLabel* status_;
    QPushButton* pendingRefresh_;
    QPushButton* send_button_;
    // Holding page.
    QWidget* holding_;
    PlainLabel* title_;
    PlainLabel* accepted_;
    PlainLabel* body_;
    NoticeRow* notice_;
    QPushButton* refresh_;
    QWidget* checking_;
};

class BriefingScreen final : public QWidget {
public:
    BriefingScreen(EventSink send, QWidget* parent = nullptr);
    void apply(const BriefingModel& model);

private:
    EventSink send_;
    PlainLabel* game_;
    PlainLabel* length_;
    PlainLabel* only_;
    PlainLabel* pause_;
    QGroupBox* terms_;
};

class ConsentScreen final : public QWidget {
public:
    struct Actions {
        EventSink send;
        // A document link; the caller opens it only when the link policy accepts it.
        std::function<void(const std::string&)> openLink;
    };
    explicit ConsentScreen(Actions actions, QWidget* parent = nullptr);
    void apply(const ConsentModel& model);

    QPushButton* confirmButton() const { return confirm_; }
    std::vector<QCheckBox*> checkBoxes() const;
    ScrollCueArea* scrollArea() const { return scroll_; }

private:
    void rebuildBoxes(const ConsentModel& model);

    Actions actions_;
    ConsentModel last_;
    PlainLabel* game_;
    PlainLabel* duration_;
    QWidget* documents_;
    QVBoxLayout* documentsLayout_;
    PlainLabel* boxesTitle_;
    ScrollCueArea* scroll_;
    QWidget* boxList_;
    QVBoxLayout* boxLayout_;
    NoticeRow* notice_;
    QWidget* buttons_;
    QPushButton* back_;
    QWidget* busy_;
    QPushButton* confirm_;
    std::vector<QCheckBox*> boxes_;
};

// The guide screen with its player page. The page makes a new player each time it is shown
// and stops it when it goes.
class GuideScreenView final : public QWidget {
public:
    struct Actions {
        EventSink send;
        // A new player for one viewing; `surface` is the widget that shows the video.
        std::function<std::unique_ptr<GuideMacPlayer>(QWidget* surface)> makePlayer;
        // The flow model's stop hook: set while a player page is shown, cleared after.
        std::function<void(std::function<void()>)> setPlayerStop;
        // The anti-skip figures (frontier, budget) of a viewing that reached its end.
        std::function<void(double, double)> setFinalStats;
        std::function<void(const std::string&)> openLink;
    };
    explicit GuideScreenView(Actions actions, QWidget* parent = nullptr);
    ~GuideScreenView() override;
    // `guideFile`: the video downloaded for the current attempt; `contractSeconds`: its length.
    void apply(const GuideModel& model, const std::optional<std::filesystem::path>& guideFile,
               std::int64_t contractSeconds);

    GuideMacPlayer* player() const { return player_.get(); }
    std::vector<QCheckBox*> checkBoxes() const;
    QWidget* checkPage() const { return check_; }
    QPushButton* continueButton() const { return continue_; }

private:
    void showPlayer(const GuideAttempt& attempt,
                    const std::optional<std::filesystem::path>& guideFile,
                    std::int64_t contractSeconds);
    void leavePlayer();
    void refreshPlayerRow();

    Actions actions_;
    GuideModel last_;
    QWidget* intro_;
    PlainLabel* restarted_;
    QWidget* download_;
    QProgressBar* progress_;
    QWidget* failure_;
    PlainLabel* failureText_;
    QPushButton* contact_;
    std::string contactURL_;
    QWidget* playerPage_;
    QWidget* surface_;
    PlainLabel* clock_;
    QPushButton* toggle_;
    QWidget* check_;
    std::vector<QCheckBox*> checks_;
    QPushButton* continue_;
    std::unique_ptr<GuideMacPlayer> player_;
    std::optional<GuideAttempt> playing_;
};

}  // namespace screens
}  // namespace tolvane
