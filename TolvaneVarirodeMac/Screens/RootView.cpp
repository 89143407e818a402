#include "TolvaneVarirodeMac/Screens/RootView.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "HostKit/Workspace/OpenURL.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

namespace tolvane::screens {

RootView::RootView(RootActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    if (!actions_.questions) ownQuestions_ = std::make_unique<QtModalQuestions>();
    questions_ = actions_.questions ? actions_.questions : ownQuestions_.get();
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    updateBox_ = new QWidget;
    auto* box = new QVBoxLayout(updateBox_);
    update_ = new UpdateScreen({[this] {
                                    if (actions_.installUpdate) actions_.installUpdate();
                                },
                                [this] {
                                    if (actions_.retryUpdate) actions_.retryUpdate();
                                }});
    box->addWidget(update_);
    layout_->addWidget(updateBox_);
    updateBox_->hide();
    if (!actions_.openURL) actions_.openURL = [](const std::string& link) { openURL(link); };

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (actions_.refresh) actions_.refresh(false);
    });
    timer_->start();
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this,
                          [this](QWidget* old, QWidget* now) { focusChanged(old, now); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive && actions_.refresh) actions_.refresh(true);
    });
}

RootView::~RootView() {
    // The widgets that go with the view move the focus as they go, after this view is gone.
    disconnect(focusWatch_);
    watchFocus(nullptr);
}

void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        if (actions_.refresh) actions_.refresh(true);
    }
}

void RootView::openLink(const std::string& link) {
    openServerLink(endpoint_, link, actions_.openURL);
}

void RootView::replaceScreen(std::optional<ScreenKind> kind) {
    if (kind == current_ && (screen_ || !kind)) return;
    if (QWidget* old = screen_) {
        // Gone before it is deleted: the focus it takes along is no focus lost on the screen.
        screen_ = nullptr;
        layout_->removeWidget(old);
        delete old;
    }
    current_ = kind;
    if (!kind) return;
    const auto send = [this](const FlowEvent& event) {
        if (actions_.send) actions_.send(event);
    };
    switch (*kind) {
        case ScreenKind::permissions:
            // This host has no settings page to open: "try again" reads both permissions
            // once more, forced past the spacing of the fresh-process probe.
            screen_ = new PermissionsScreen({[this] {
                                                 if (actions_.refresh) actions_.refresh(true);
                                             },
                                             [this] {
                                                 if (actions_.refresh) actions_.refresh(false);
                                             }});
            break;
        case ScreenKind::accessCode:
            screen_ = new AccessCodeScreen({[this](const std::string& text) {
                                                if (actions_.codeChanged)
                                                    actions_.codeChanged(text);
                                            },
                                            [this](const std::string& text) {
                                                if (actions_.submitCode) actions_.submitCode(text);
                                            }});
            break;
        case ScreenKind::unavailable:
            screen_ = new UnavailableScreen(send);
            break;
        case ScreenKind::consent:
            screen_ =
                new ConsentScreen({send, [this](const std::string& link) { openLink(link); }});
            break;
        case ScreenKind::guide:
            screen_ = new GuideScreenView({send, actions_.makePlayer, actions_.setPlayerStop,
                                           actions_.setFinalStats,
                                           [this](const std::string& link) { openLink(link); }});
            break;
        case ScreenKind::briefing:
            screen_ = new BriefingScreen(send);
            break;
        case ScreenKind::holding:
            screen_ = new HoldingScreen(send);
            break;
        default:
            if (actions_.makeOtherScreen) screen_ = actions_.makeOtherScreen(*kind);
            break;
    }
    if (!screen_) screen_ = new QWidget;
    layout_->addWidget(screen_, 1);
    focusPending_ = true;
    focusLost_ = false;
    placedBy_ = false;
    placed_ = nullptr;
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_ && screen_) {
        // A hide the window system reports (the window minimised) takes no control away.
        const bool hidden = event->type() == QEvent::Hide && !event->spontaneous();
        if ((hidden || event->type() == QEvent::EnabledChange) && !screen_kit::holdsFocus(watched_))
            focusGone();
    }
    return QWidget::eventFilter(watched, event);
}

void RootView::watchFocus(QWidget* focused) {
    if (!within(focused)) focused = nullptr;
    if (focused == watched_) return;
    if (watched_) watched_->removeEventFilter(this);
    disconnect(watchedGone_);
    watched_ = focused;
    if (!focused) return;
    focused->installEventFilter(this);
    watchedGone_ = connect(focused, &QObject::destroyed, this, [this] { focusGone(); });
}

void RootView::focusGone() {
    // A screen being replaced takes its controls with it; the new one is focused anyway.
    if (!screen_) return;
    focusPending_ = true;
    focusLost_ = true;
    placedBy_ = false;
    placed_ = nullptr;
    QTimer::singleShot(0, this, [this] { focusNewScreen(); });
}

void RootView::focusNewScreen() {
    if (!screen_) return;
    placeFocus();
    // Set while the window is not the active one, the focus moves without a focusChanged.
    watchFocus(window()->focusWidget());
}

void RootView::placeFocus() {
    // The window's focus, whether or not the window is active just now.
    QWidget* focused = window()->focusWidget();
    // A control that can no longer hold the focus (a redraw hid it, or a parent of it, or
    // disabled it) and that Qt found nowhere to move it from: whoever put it there, the screen
    // starts again.
    if (within(focused) && !screen_kit::holdsFocus(focused)) {
        focusPending_ = true;
        focusLost_ = true;
        placedBy_ = false;
        placed_ = nullptr;
    }
    // Still where this view put it; or moved by Qt alone, as when the control it was on went
    // while the window was not the active one (no participant moves the focus there).
    const bool placedHere = placedBy_ && (focused == placed_ || !placed_ || !placed_->isVisible() ||
                                          !placed_->isEnabled());
    if (!focusPending_ && !placedHere) return;
    // The old screen took the focus with it: without a focused control neither Tab from the
    // keyboard nor the screen's Return would reach the new screen, and a screen reader would
    // not announce it. A control the participant reached meanwhile keeps it.
    if (!focusLost_ && !placedHere && within(focused)) {
        focusPending_ = false;
        return;
    }
    // Where the focus was put, and is still, a better start that shows later (the questions of
    // a form that loads, a list that fills) takes it.
    if (QWidget* start = screen_kit::startingFocus(screen_)) {
        focusPending_ = false;
        focusLost_ = false;
        placedBy_ = true;
        placed_ = start;
        if (start != focused) start->setFocus(Qt::TabFocusReason);
        return;
    }
    if (placedHere && placed_ && placed_ != screen_ && placed_->isVisible() && placed_->isEnabled())
        return;
    // Nothing to start on yet (a step that shows only a spinner, or only Back and Cancel): the
    // screen itself holds the focus, so Tab still enters it and no button that goes back is
    // pressed by a Return meant for the step to come; each redraw looks again.
    focusPending_ = false;
    placedBy_ = true;
    placed_ = screen_;
    if (focused != screen_) screen_->setFocus(Qt::OtherFocusReason);
}

bool RootView::within(const QWidget* widget) const {
    return widget && screen_ && widget != screen_ && screen_->isAncestorOf(widget);
}

void RootView::focusChanged(QWidget* old, QWidget* now) {
    if (!screen_) return;
    // A redraw that hid or disabled the focused control (a step that ended, a page that went)
    // moves the focus wherever Qt finds the next stop, often Back or Cancel: it starts again
    // where the screen starts instead. A control deleted, or disabled with no next stop, leaves
    // the window with no focus at all; likewise.
    const bool cleared = !now && !window()->focusWidget();
    if (within(old) && (cleared || !screen_kit::holdsFocus(old))) {
        focusGone();
        return;
    }
    // The participant's own move (a Tab, a click) ends the search for a place to start.
    if (now && now != placed_ && within(now)) {
        focusPending_ = false;
        focusLost_ = false;
        placedBy_ = false;
        placed_ = nullptr;
    }
    watchFocus(window()->focusWidget());
}

void RootView::applyScreen(const RootState& state) {
    const RecorderFlow& flow = *state.flow;
    if (auto* s = dynamic_cast<PermissionsScreen*>(screen_)) {
        s->apply(PermissionsModel::make(state.snapshot, flow.summary().has_value()));
    } else if (auto* s = dynamic_cast<AccessCodeScreen*>(screen_)) {
        s->apply(
            AccessCodeModel::make({flow.banner(), flow.isRedeeming(), state.endpoint, state.isDev}),
            state.codeText);
    } else if (auto* s = dynamic_cast<UnavailableScreen*>(screen_)) {
        if (const auto kind = flow.unavailable()) s->apply(UnavailableModel::make(*kind));
    } else if (auto* s = dynamic_cast<ConsentScreen*>(screen_)) {
        s->apply(
            ConsentModel::make({flow.session(), flow.consentTicks(), flow.isConfirmingConsent(),
                                flow.isRefreshing(), flow.banner()}));
    } else if (auto* s = dynamic_cast<GuideScreenView*>(screen_)) {
        std::optional<std::string> contact;
        std::int64_t contract = 0;
        if (const auto& session = flow.session()) {
            if (session->contactURL &&
                state.endpoint.allowsPageLink(session->contactURL->absoluteString())) {
                contact = session->contactURL->absoluteString();
            }
            if (session->guide) contract = session->guide->durationSeconds;
        }
        s->apply(GuideModel::make({flow.guideScreen(), state.guideProgress, contact}),
                 state.guideFile, contract);
    } else if (auto* s = dynamic_cast<BriefingScreen*>(screen_)) {
        s->apply(BriefingModel::make(flow.session()));
    } else if (auto* s = dynamic_cast<HoldingScreen*>(screen_)) {
        s->apply(
            HoldingModel::make({flow.session(), flow.holdingReason(), flow.banner(),
                                flow.isRefreshing(), flow.deliveryFacts(), flow.deliveryError()}));
    }
}

void RootView::applyAlerts(const RootState& state) {
    using Alert = ModalQuestions::Alert;
    if (!state.discardOffer.empty() && !questions_->alertOpen(Alert::discard)) {
        questions_->alert(this, Alert::discard, [this, names = state.discardOffer](bool discard) {
            if (actions_.clearDiscardOffer) actions_.clearDiscardOffer();
            if (discard && actions_.discard) {
                const bool ok = actions_.discard(names);
                if (actions_.setMediaCleanupFailed) actions_.setMediaCleanupFailed(!ok);
            }
        });
    }
    if (state.mediaCleanupFailed && !questions_->alertOpen(Alert::mediaCleanupFailed)) {
        questions_->alert(this, Alert::mediaCleanupFailed, [this](bool) {
            if (actions_.setMediaCleanupFailed) actions_.setMediaCleanupFailed(false);
        });
    }
    if (state.gameCleanupFailed && !questions_->alertOpen(Alert::gameCleanupFailed)) {
        questions_->alert(this, Alert::gameCleanupFailed, [this](bool reveal) {
            if (reveal && actions_.revealGames) actions_.revealGames();
            if (actions_.clearGameCleanupFailed) actions_.clearGameCleanupFailed();
        });
    }
}

void RootView::apply(const RootState& state) {
    endpoint_ = state.endpoint;
    const RecorderFlow& flow = *state.flow;
    const RootModel root =
        RootModel::make({flow.stage(), flow.unavailable(), flow.updateActivity(),
                         state.updateHarness, state.update->blocksAccess(), state.update->state()});
    gate_ = root.updateGate;
    const bool showUpdate = root.updateGate || root.updateBanner;
    updateBox_->setVisible(showUpdate);
    // The whole-window placement pads every edge; the banner leaves the bottom to the screen.
    updateBox_->layout()->setContentsMargins(24, 24, 24, root.updateGate ? 24 : 0);
    if (root.updateGate) {
        updateBox_->setMinimumSize(520, 320);
        layout_->setStretchFactor(updateBox_, 1);
    } else {
        updateBox_->setMinimumSize(0, 0);
        layout_->setStretchFactor(updateBox_, 0);
    }
    if (showUpdate) update_->apply(UpdateScreenModel::make(*state.update, root.updateGate));
    replaceScreen(root.screen);
    applyScreen(state);
    // After this pass: the window fills the screens it draws itself only after this call.
    if (focusPending_ || placedBy_) QTimer::singleShot(0, this, [this] { focusNewScreen(); });
    applyAlerts(state);
}

}  // namespace tolvane::screens
