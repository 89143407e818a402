#pragma once

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/RecorderFlow.hpp"
#include "TolvaneVarirodeMac/Screens/ModalQuestions.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenWidgets.hpp"

class QTimer;
class QVBoxLayout;

namespace tolvane::screens {

// What the window shows, read from the flow model and the update model after every change.
struct RootState {
    const RecorderFlow* flow = nullptr;  // required
    PermissionSnapshot snapshot;
    std::string codeText;
    MacEndpoint endpoint{MacEndpoint::None{}};
    bool isDev = false;
    std::optional<double> guideProgress;
    std::optional<std::filesystem::path> guideFile;
    const RecorderUpdateFlow* update = nullptr;  // required
    bool updateHarness = false;
    std::vector<std::string> discardOffer;
    bool mediaCleanupFailed = false;
    bool gameCleanupFailed = false;
};

// Everything the window asks of the flow model, the update model and the system.
struct RootActions {
    EventSink send;
    // The periodic refresh: true when first shown and on activation, false every second.
    std::function<void(bool force)> refresh;
    std::function<void(const std::string&)> codeChanged;
    std::function<void(const std::string&)> submitCode;
    std::function<void()> installUpdate;
    std::function<void()> retryUpdate;
    // The guide player page.
    std::function<std::unique_ptr<GuideMacPlayer>(QWidget* surface)> makePlayer;
    std::function<void(std::function<void()>)> setPlayerStop;
    std::function<void(double, double)> setFinalStats;
    // A link the server named; opened only when the endpoint's link policy accepts it.
    // Defaults to HostKit's opener.
    std::function<void(const std::string&)> openURL;
    // The screens of the later stages, built elsewhere; none leaves the stage area empty.
    std::function<QWidget*(ScreenKind)> makeOtherScreen;
    // Alerts: discards the offered clips (true when every removal worked); the flags' resets.
    std::function<bool(const std::vector<std::string>&)> discard;
    std::function<void()> clearDiscardOffer;
    std::function<void(bool)> setMediaCleanupFailed;
    std::function<void()> clearGameCleanupFailed;
    std::function<void()> revealGames;
    // Where the alerts are asked; none: message boxes of the view's own. Must outlive the view.
    ModalQuestions* questions = nullptr;
};

// The whole content of the window: the update gate, or the update banner (when on offer) above
// the screen of the current stage, with the three alerts above every screen. The screen is
// replaced only when the stage maps to another one, so its own state survives redraws.
class RootView final : public QWidget {
public:
    explicit RootView(RootActions actions, QWidget* parent = nullptr);
    ~RootView() override;

    void apply(const RootState& state);

    std::optional<ScreenKind> currentScreen() const { return current_; }
    QWidget* screenWidget() const { return screen_; }
    UpdateScreen* updateView() const { return update_; }
    bool updateGateShown() const { return gate_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openLink(const std::string& link);
    void replaceScreen(std::optional<ScreenKind> kind);
    // Puts the keyboard focus where a new screen starts (screen_kit::startingFocus), once it
    // offers a place; likewise when the focused control went (hidden, disabled, deleted),
    // whoever put the focus there. Then watches the control that has it.
    void focusNewScreen();
    void placeFocus();
    void focusChanged(QWidget* old, QWidget* now);
    // Watches the window's focused control of the screen until the focus moves on: Qt leaves the
    // focus on a control that hides when it finds no other to move it to, and tells no one.
    void watchFocus(QWidget* focused);
    // The focused control can no longer hold the focus: it goes where the screen starts, on the
    // next pass, once the redraw that took the control away is done.
    void focusGone();
    // A control of the current screen, not the screen itself (Qt counts a widget its own
    // ancestor).
    bool within(const QWidget* widget) const;
    void applyScreen(const RootState& state);
    void applyAlerts(const RootState& state);

    RootActions actions_;
    MacEndpoint endpoint_{MacEndpoint::None{}};
    QVBoxLayout* layout_;
    QWidget* updateBox_;
    UpdateScreen* update_;
    QWidget* screen_ = nullptr;
    bool focusPending_ = false;
    bool focusLost_ = false;
    // Where this view put the focus (a control, or the screen itself), until the participant
    // moves it.
    bool placedBy_ = false;
    QPointer<QWidget> placed_;
    QMetaObject::Connection focusWatch_;
    QPointer<QWidget> watched_;
    QMetaObject::Connection watchedGone_;
    std::optional<ScreenKind> current_;
    bool gate_ = false;
    bool shownOnce_ = false;
    QTimer* timer_;
    std::unique_ptr<ModalQuestions> ownQuestions_;
    ModalQuestions* questions_;
};

}  // namespace tolvane::screens
