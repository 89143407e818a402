/*
 * A Qt widget that shows the install stage and passes the user's clicks on to its owner. The owner
 * constructs it with the hooks and calls `render` with a new input after each change; clicks alone
 * do not alter what is shown.
 */
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreen.hpp"

// Forward declarations are enough for the pointers below; code that uses the returned widgets must
// include their Qt headers itself.
class QLabel;
class QProgressBar;
class QPushButton;

namespace tolvane {

// The install stage: the private build's download with progress, retries and cancel, or the
// Steam install's instructions and confirmation.
class InstallScreenWidget final : public QWidget {
public:
    // The first three are called on clicks without a check, and an empty std::function throws when
    // called, so they must be set. `sharedNotice` is used while rendering and may be empty; such
    // notices then get an empty text.
    struct Hooks {
        std::function<void(const FlowEvent&)> send;
        std::function<void()> revealGames;
        std::function<void(const URL&)> openLink;
        SharedNoticeText sharedNotice;
    };

    explicit InstallScreenWidget(Hooks hooks, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(InstallScreenWidget)

    void render(const InstallScreen::Input& input);

    // The returned widgets stay owned by this widget through Qt's parent tree, so callers must not
    // delete them or keep them longer than it lives.
    QPushButton* backButton() const { return back_; }
    QPushButton* mainButton() const { return main_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* redeemLink() const { return redeem_; }
    QPushButton* storeLink() const { return store_; }

private:
    Hooks hooks_;
    // Addresses from the latest render, read by the click handlers.
    std::optional<URL> redeemURL_;
    std::optional<URL> storeURL_;

    // These pointers have no initial value; the constructor has to assign each one before `render`
    // may run.
    QLabel* title_;
    QLabel* game_;
    QLabel* instructions_;
    QWidget* links_;
    QPushButton* redeem_;
    QPushButton* store_;
    QLabel* steamHint_;
    QLabel* hint_;
    QLabel* size_;
    QWidget* checking_;
    QProgressBar* bar_;
    QLabel* progressLine_;
    QLabel* installed_;
    QWidget* opening_;
    QLabel* notice_;
    QPushButton* reveal_;
    QPushButton* back_;
    QWidget* refreshing_;
    QPushButton* main_;
    QPushButton* cancel_;
    QPushButton* open_;
};

}  // namespace tolvane
