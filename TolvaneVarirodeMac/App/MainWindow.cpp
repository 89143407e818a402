/*
 * Binds the screens to the flow model in both directions. The constructor builds the callbacks
 * through which screens call the model, and model changes come back through scheduleRender, which
 * merges them into one deferred render. That render hands the current state to the root view and
 * then fills the later screen it shows, if any. Those later screens are created by
 * makeOtherScreen, which also leaves behind the label and the pending flag that renderOther uses.
 */
#include "TolvaneVarirodeMac/App/MainWindow.hpp"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "HostKit/Workspace/OpenURL.hpp"
#include "TolvaneMacCore/Game/SteamInstall.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Qt/QtGuidePlayerFactory.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/FeedbackActions.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/ModalQuestions.hpp"
#include "TolvaneVarirodeMac/Screens/NotesScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/QuestionnaireScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/RootView.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"
#include "TolvaneVarirodeMac/Screens/SendScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreenWidget.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateSeam.hpp"

namespace tolvane {

using screens::ScreenKind;

// The feedback screens' calls on the flow model's feedback model. The comment has no writer of
// its own there, so its edit redraws through the window.
class MainWindow::Feedback final : public FeedbackActions {
public:
    Feedback(FeedbackModel& model, std::function<void()> changed)
        : model_(model), changed_(std::move(changed)) {}

    void setAnswer(const std::string& itemId, std::optional<std::int64_t> rating) override {
        model_.setAnswer(itemId, rating);
    }
    void setComment(const std::string& comment) override {
        // An unchanged comment stops here, so it causes no further redraw.
        if (model_.notes.comment == comment) return;
        model_.notes.comment = comment;
        changed_();
    }
    void submitNotes() override { model_.submitNotes(); }
    void retryFeedback() override { model_.retryFeedback(); }
    void loadQuestionnaire() override { model_.loadQuestionnaire(); }
    void setRaw(const std::string& questionId, const std::string& text) override {
        // The model takes the raw answers as a whole, so one edit copies the map, replaces a
        // single entry and writes everything back. Passing only the edited entry would lose the
        // answers to the other questions.
        QuestionnaireRawAnswers raw = model_.raw();
        raw[questionId] = text;
        model_.setRaw(std::move(raw));
    }
    void submitQuestionnaire() override { model_.submitQuestionnaire(); }

private:
    FeedbackModel& model_;
    std::function<void()> changed_;
};

namespace {

// Translates the feedback model's state into the questionnaire screen's own types. A load state
// that is none of failed, loading or ready leaves the input's load at its default; only the failed
// state carries a value across.
QuestionnaireScreen::Input questionnaireInput(const FeedbackModel& feedback) {
    QuestionnaireScreen::Input in;
    using Load = QuestionnaireScreen::Load;
    using L = FeedbackModel::QuestionnaireLoad;
    if (const auto* failed = std::get_if<L::Failed>(&feedback.load.value)) {
        in.load = Load{Load::State::failed, failed->failure};
    } else if (feedback.load.is<L::Loading>()) {
        in.load = Load{Load::State::loading, std::nullopt};
    } else if (feedback.load.is<L::Ready>()) {
        in.load = Load{Load::State::ready, std::nullopt};
    }
    in.form = feedback.form;
    if (feedback.notice) {
        using N = QuestionnaireScreen::Notice;
        // A kind added to the model needs a case here too, otherwise the screen's notice keeps its
        // default and the user is not told.
        switch (feedback.notice->kind) {
            case FeedbackModel::Notice::upgradeRequired:
                in.notice = N::upgradeRequired;
                break;
            case FeedbackModel::Notice::outdated:
                in.notice = N::outdated;
                break;
            case FeedbackModel::Notice::rejected:
                in.notice = N::rejected;
                break;
            case FeedbackModel::Notice::pendingRetry:
                in.notice = N::pendingRetry;
                break;
            case FeedbackModel::Notice::sessionEnded:
                in.notice = N::sessionEnded;
                break;
            case FeedbackModel::Notice::closed:
                in.notice = N::closed;
                break;
        }
    }
    in.busy = feedback.busy;
    in.failure = feedback.failure;
    in.showIssues = feedback.showIssues;
    in.raw = feedback.raw();
    return in;
}

// The shared notice wording, as the later screens show it.
ScreenText sharedNotice(const FlowNotice& notice) { return screens::noticeText(notice); }

// The picker's choose callback in makeOtherScreen rebuilds a GameCandidate from these same three
// fields, so both places must keep the same set and order.
GamePickerScreen::Candidate shown(const GameCandidate& candidate) {
    return {candidate.processID, candidate.bundleId, candidate.name};
}

}  // namespace

// Gives null when the model has no update seam or one of another type, which is why update_ is
// tested before each use.
std::shared_ptr<RecorderUpdateSeam> MainWindow::updateOf(const FlowModel& model) {
    return std::dynamic_pointer_cast<RecorderUpdateSeam>(model.updateSeam());
}

// Defaults for the questions and the link opener are filled in before the actions copy them. The
// actions then move into the root view, so nothing may be added to them after that. The first
// render is called directly, so the content does not wait for a model change.
MainWindow::MainWindow(FlowModel& model, std::shared_ptr<RecorderUpdateSeam> update,
                       Options options, QWidget* parent)
    : QWidget(parent),
      model_(model),
      update_(std::move(update)),
      options_(std::move(options)),
      questions_(options_.questions),
      self_(std::make_shared<MainWindow*>(this)),
      noUpdate_(std::string()) {
    if (!questions_) questions_ = std::make_shared<QtModalQuestions>();
    // The game failures inside the shared notices read as the install screen words them.
    screens::gameFailureText() = [](const GameFailure& failure) {
        return InstallScreen::text(failure);
    };
    if (!options_.openURL) options_.openURL = [](const std::string& link) { openURL(link); };
    // The model holds on to the redraw callback, so the callback must not rely on this window
    // still existing. It carries a weak token instead: once the destructor resets self_, the lock
    // fails and a late change does nothing.
    const std::weak_ptr<MainWindow*> weak = self_;
    const auto redraw = [weak] {
        if (const auto self = weak.lock()) (*self)->scheduleRender();
    };
    feedback_ = std::make_unique<Feedback>(model_.feedback(), redraw);
    model_.observe([redraw](FlowModel::Change) { redraw(); });
    // The handler that was there before is kept and called first, so this window adds a listener
    // without cutting off an earlier one.
    model_.feedback().changed = [previous = model_.feedback().changed, redraw] {
        if (previous) previous();
        redraw();
    };

    screens::RootActions a;
    a.send = [this](const FlowEvent& event) { model_.send(event); };
    a.refresh = [this](bool force) {
        model_.refresh(force);
        // A refresh can move the update model without any flow change. The count stored at the
        // last render shows this: 4 drawn and 5 published asks for a redraw, equal counts do not.
        if (update_ && update_->model()->publishCount() != seenUpdates_) scheduleRender();
    };
    a.codeChanged = [this](const std::string& text) { model_.setCodeText(text); };
    a.submitCode = [this](const std::string& text) { model_.submitCode(text); };
    a.requestScreenRecording = [this] {
        // The model is refreshed whether or not a request function was supplied, so the screen
        // shows the permission as it stands afterwards.
        if (options_.requestScreenRecording) options_.requestScreenRecording();
        model_.refresh(false);
    };
    a.requestMicrophone = [this] { model_.requestMicrophone(); };
    a.installUpdate = [this] {
        if (!update_) return;
        update_->install(model_);
        // No observer of the update model is registered here, so the redraw has to be asked for
        // explicitly.
        scheduleRender();
    };
    a.retryUpdate = [this] {
        if (!update_) return;
        update_->retry(model_);
        scheduleRender();
    };
    a.makePlayer = options_.makePlayer;
    if (!a.makePlayer) {
        a.makePlayer = [this](QWidget* surface) {
            return makeQtGuidePlayer(surface, &model_.queue());
        };
    }
    // The player page's live player, for the flow model's harness hooks: set from its making
    // until the page clears its stop hook, which it does before the player goes.
    auto livePlayer = std::make_shared<GuideMacPlayer*>(nullptr);
    // Wraps whichever maker was chosen above. The init-capture copies that maker before the
    // assignment replaces it. The player itself goes back to the caller; the shared cell holds
    // only a plain pointer, which the hooks read at each call. With the cell cleared, they do
    // nothing, or report not playing and 0.0 elapsed, instead of using a player that is gone.
    a.makePlayer = [this, livePlayer, make = a.makePlayer](QWidget* surface) {
        auto player = make(surface);
        *livePlayer = player.get();
        if (player) {
            model_.guideHooks = FlowModel::GuideHarnessHooks{
                [livePlayer] {
                    if (*livePlayer != nullptr) (*livePlayer)->toggle();
                },
                [livePlayer] { return *livePlayer != nullptr && (*livePlayer)->isPlaying(); },
                [livePlayer] { return *livePlayer != nullptr ? (*livePlayer)->elapsed() : 0.0; }};
        }
        return player;
    };
    a.setPlayerStop = [this, livePlayer](std::function<void()> stop) {
        // An empty stop function announces that the player is about to go. The cell and the
        // harness hooks are cleared before the model's own stop function is emptied below.
        if (!stop) {
            *livePlayer = nullptr;
            model_.guideHooks.reset();
        }
        model_.guidePlayerStop = std::move(stop);
    };
    a.setFinalStats = [this](double frontier, double budget) {
        model_.guideFinalStats = FlowModel::GuideFinalStats{frontier, budget};
        if (options_.guideFinalStats) options_.guideFinalStats(frontier, budget);
    };
    a.openURL = options_.openURL;
    a.makeOtherScreen = [this](ScreenKind kind) { return makeOtherScreen(static_cast<int>(kind)); };
    a.discard = [this](const std::vector<std::string>& names) {
        const auto& clips = model_.clips();
        // With no clip store there is nothing to discard, and that counts as success.
        return clips ? clips->discard(names) : true;
    };
    a.clearDiscardOffer = [this] { model_.setDiscardOffer({}); };
    a.setMediaCleanupFailed = [this](bool value) { model_.setMediaCleanupFailed(value); };
    a.clearGameCleanupFailed = [this] { model_.setGameCleanupFailed(false); };
    a.revealGames = [this] { model_.revealGames(); };
    a.questions = questions_.get();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    root_ = new screens::RootView(std::move(a));
    layout->addWidget(root_);
    render();
}

// Resetting the token first turns redraws requested during teardown into no-ops. The root view is
// deleted by hand because QWidget's destructor would delete it only after this class's members,
// which the screens still refer to, are gone.
MainWindow::~MainWindow() {
    self_.reset();
    questions_->close();
    // The screens go before the questions and the feedback binding they refer to.
    delete root_;
    root_ = nullptr;
}

void MainWindow::scheduleRender() {
    // Several changes in one turn of the event loop share one render: three calls start a single
    // timer, and the second and third return here. The timer has this window as its context
    // object, so Qt drops it if the window is destroyed first.
    if (renderPending_) return;
    renderPending_ = true;
    // The flow model tells of a change before it stores the new value: draw once it is done.
    QTimer::singleShot(0, this, [this] {
        // Cleared before drawing, so that a change made while rendering can schedule another
        // render instead of being swallowed.
        renderPending_ = false;
        render();
    });
}

void MainWindow::render() {
    if (!root_) return;
    screens::RootState state;
    state.flow = &model_.flow();
    state.snapshot = model_.snapshot();
    state.codeText = model_.codeText();
    state.endpoint = model_.endpoint();
    state.isDev = model_.isDev();
    state.guideProgress = model_.guideProgress();
    state.guideFile = model_.guideFile();
    // Without an update seam the state points to the window's own noUpdate_, so the root view gets
    // a valid flow pointer either way. Like the flow pointer above, this refers to the live object
    // and is not a copy.
    state.update = update_ ? &update_->model()->flow() : &noUpdate_;
    state.updateHarness = update_ && update_->model()->isHarness();
    state.discardOffer = model_.discardOffer();
    state.mediaCleanupFailed = model_.mediaCleanupFailed();
    state.gameCleanupFailed = model_.gameCleanupFailed();
    // Recorded together with the state being drawn; the refresh action compares against this
    // value.
    if (update_) seenUpdates_ = update_->model()->publishCount();
    // Applied before renderOther, which asks the root view for its current screen and must find
    // the one that belongs to this state.
    root_->apply(state);
    renderOther();
}

// These links are opened with the endpoint at hand, so the platform's page rule applies to them,
// unlike the store links of the install screen.
void MainWindow::openLink(const std::string& link) {
    screens::openServerLink(model_.endpoint(), link, options_.openURL);
}

// Creates the widget for one of the later screens, or returns null for a kind not listed here. The
// widget has no parent yet, so the caller takes it over. It is still without data: renderOther
// fills it on the render that follows.
QWidget* MainWindow::makeOtherScreen(int which) {
    const auto send = [this](const FlowEvent& event) { model_.send(event); };
    const SharedNoticeText shared = sharedNotice;
    const auto link = [this](const URL& url) { openLink(url.absoluteString()); };
    // The install screen's links are the Steam store's pages (its store page and key
    // redemption), which the session's Steam instructions built on the store's own host: the
    // platform's page rule would drop every one of them, so they reach the desktop's opener
    // when they are https links to that host, and nothing else does.
    const auto storeLink = [this](const URL& url) {
        // Both parts must match exactly: an http link to the store's host, or an https link to a
        // subdomain of it, is dropped without a message.
        if (url.scheme() == "https" && url.host() == std::string(SteamInstall::storeHost) &&
            options_.openURL) {
            options_.openURL(url.absoluteString());
        }
    };
    // The label belongs to the previous summary screen, so the pointer is cleared before another
    // screen takes its place.
    deliveryStatus_ = nullptr;
    const auto kind = static_cast<ScreenKind>(which);
    // These two screens are told once that they have appeared, but only after their first render;
    // the flag carries that from here to renderOther.
    appearPending_ = kind == ScreenKind::chooseGame || kind == ScreenKind::questionnaire;
    switch (kind) {
        case ScreenKind::install:
            return new InstallScreenWidget(
                {send, [this] { model_.revealGames(); }, storeLink, shared});
        case ScreenKind::chooseGame: {
            const auto refresh = [this] {
                model_.refreshGames();
                // The answer redraws when it changes the list; an unchanged one would not, so a
                // list already known is shown (and preselected from) at once.
                if (!model_.candidates().empty()) scheduleRender();
            };
            const auto choose = [this](const GamePickerScreen::Candidate& picked) {
                model_.chooseGame(GameCandidate{picked.processID, picked.bundleId, picked.name});
            };
            return new GamePickerScreenWidget({send, refresh, choose});
        }
        case ScreenKind::ready:
            return new ReadyScreenWidget({send, shared});
        case ScreenKind::recording:
            return new RecordingScreenWidget(
                {send, [this](bool value) { model_.setConfirmingStop(value); },
                 [this] { return model_.clock().elapsedMs(); }},
                *questions_);
        case ScreenKind::summary: {
            auto* summary = new SummaryScreenWidget({send, [this] { model_.revealRecording(); },
                                                     [this] { model_.continueRecording(); }});
            if (model_.realPlatform()) {
                auto* status = new QLabel;
                // QLabel otherwise detects rich text by itself, and an error line containing
                // markup would be rendered instead of shown literally.
                status->setTextFormat(Qt::PlainText);
                status->setWordWrap(true);
                summary->setDeliveryStatus(status);
                deliveryStatus_ = status;
            }
            return summary;
        }
        case ScreenKind::sending:
            return new SendScreenWidget;
        case ScreenKind::notes:
            return new NotesScreenWidget({send}, *feedback_);
        case ScreenKind::questionnaire:
            return new QuestionnaireScreenWidget({send}, *feedback_);
        case ScreenKind::done:
            return new DoneScreenWidget({send, link}, *feedback_);
        default:
            return nullptr;
    }
}

// Finds the screen by its actual widget type, so at most one branch runs. With no screen, or one
// that the root view draws itself, every cast gives null and nothing happens.
void MainWindow::renderOther() {
    QWidget* screen = root_->screenWidget();
    const RecorderFlow& flow = model_.flow();
    const FeedbackModel& feedback = model_.feedback();
    if (auto* s = dynamic_cast<InstallScreenWidget*>(screen)) {
        s->render(InstallScreen::Input::from(flow, model_.installStatus()));
    } else if (auto* s = dynamic_cast<GamePickerScreenWidget*>(screen)) {
        GamePickerScreen::Input input = GamePickerScreen::Input::from(flow);
        for (const auto& candidate : model_.candidates()) {
            input.candidates.push_back(shown(candidate));
        }
        if (const auto suggested = model_.suggestedGame()) input.suggested = suggested->processID;
        s->render(input);
        // The exchange reads and clears the flag in one step, so later redraws of the same picker
        // do not repeat the call. It follows render because the candidates and the suggestion must
        // already be in the widget.
        if (std::exchange(appearPending_, false)) s->appeared();
    } else if (auto* s = dynamic_cast<ReadyScreenWidget*>(screen)) {
        s->render(ReadyScreen::Input::from(flow));
    } else if (auto* s = dynamic_cast<RecordingScreenWidget*>(screen)) {
        s->render(RecordingScreen::Input::from(flow), model_.confirmingStop());
    } else if (auto* s = dynamic_cast<SummaryScreenWidget*>(screen)) {
        // Sending is offered under the same condition that decides in makeOtherScreen whether the
        // status label exists.
        const bool canSend = model_.realPlatform() != nullptr;
        s->render(SummaryScreen::Input::from(flow, model_.needsReauthentication(), canSend));
        if (QLabel* status = deliveryStatus_) {
            const auto line = screens::deliveryStatus(flow.deliveryFacts(), flow.deliveryError());
            // With no line to show, the label is hidden and its old text stays unseen. With one,
            // the style is set each time, so the red of an earlier error does not stay on an
            // ordinary status.
            status->setVisible(line.has_value());
            if (line) {
                status->setText(screen_kit::qs(line->text.resolved()));
                status->setStyleSheet(line->red ? "color: #c62828;" : "");
            }
        }
    } else if (auto* s = dynamic_cast<SendScreenWidget*>(screen)) {
        s->render(SendScreen::Input::from(flow));
    } else if (auto* s = dynamic_cast<NotesScreenWidget*>(screen)) {
        const auto& facts = flow.deliveryFacts();
        // Without delivery facts the last value is false, so no questionnaire is announced until
        // the facts are known.
        s->render({feedback.notes, feedback.busy, feedback.failure, feedback.showMissingNotes,
                   facts && facts->needsQuestionnaire});
    } else if (auto* s = dynamic_cast<QuestionnaireScreenWidget*>(screen)) {
        s->render(questionnaireInput(feedback));
        // Uses the same one-time flag as the picker, again after the first render, so the screen
        // already has its load state when it is told.
        if (std::exchange(appearPending_, false)) s->appeared();
    } else if (auto* s = dynamic_cast<DoneScreenWidget*>(screen)) {
        s->render({flow.deliveryFacts(), feedback.failure, feedback.busy});
    }
}

}  // namespace tolvane
