#pragma once

#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/GameCandidates.hpp"
#include "TolvaneMacCore/RecorderUpdateFlow.hpp"

namespace tolvane {

class FlowModel;
class GuideMacPlayer;
class ModalQuestions;
class RecorderUpdateSeam;

namespace screens {
class RootView;
}

// The content of the application's one window, bound to the flow model and the update model:
// the root view with the screen of every stage. Each participant action reaches the flow model
// (an event, a writer or a named operation); every change the flow model or the feedback model
// publishes redraws the current screen on the next pass of the event loop, and the update model
// is read again after each refresh (once a second and on activation) and after its buttons.
// Main thread only; the models must outlive the window.
class MainWindow final : public QWidget {
public:
    // The game picker's operations, for a flow model that offers them. Left empty: no listing
    // (the picker shows "game.none"), and a choice sends gameChosen with the candidate as it
    // stands, without the process identity a Steam session's choice carries.
    struct GameChoiceHooks {
        // Starts a new listing; its result is published later as a change of `candidates`.
        std::function<void()> refreshGames;
        std::function<std::vector<GameCandidate>()> candidates;
        std::function<void(const GameCandidate&)> chooseGame;
    };

    struct Options {
        // Where the stop confirmation and the alerts are asked; none: message boxes.
        std::shared_ptr<ModalQuestions> questions;
        // A player for one viewing of the guide; none: Qt Multimedia on the flow model's queue.
        std::function<std::unique_ptr<GuideMacPlayer>(QWidget* surface)> makePlayer;
        GameChoiceHooks games;
        // The anti-skip figures (frontier, budget, seconds) of a viewing that reached its end.
        std::function<void(double, double)> guideFinalStats;
        // Opens a link or a folder; none: the desktop's opener.
        std::function<void(const std::string&)> openURL;
        // Asks the system for screen-capture access; none: nothing to ask on this desktop.
        std::function<void()> requestScreenRecording;
        // The application's own folder (its "Games" folder is revealed after a failed
        // release); none: nothing is revealed.
        std::optional<std::filesystem::path> applicationFolder;
    };

    // `update` may be null: the window then shows no update screen at all.
    MainWindow(FlowModel& model, std::shared_ptr<RecorderUpdateSeam> update, Options options = {},
               QWidget* parent = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The update model the composition root gave `model`; null when it has none.
    static std::shared_ptr<RecorderUpdateSeam> updateOf(const FlowModel& model);

    screens::RootView& root() const { return *root_; }
    ModalQuestions& questions() const { return *questions_; }
    // Draws what the models publish now (a change otherwise redraws on the next event pass).
    void render();

    // The flow model's operations of the summary and install screens and the game alert.
    void continueRecording();
    void revealRecording();
    void revealGames();

private:
    class Feedback;

    void scheduleRender();
    QWidget* makeOtherScreen(int kind);
    void renderOther();
    void openLink(const std::string& link);
    std::vector<GameCandidate> candidates() const;

    FlowModel& model_;
    std::shared_ptr<RecorderUpdateSeam> update_;
    Options options_;
    std::shared_ptr<ModalQuestions> questions_;
    std::unique_ptr<Feedback> feedback_;
    std::shared_ptr<MainWindow*> self_;
    screens::RootView* root_ = nullptr;
    RecorderUpdateFlow noUpdate_;
    QWidget* appeared_ = nullptr;
    QWidget* deliveryStatus_ = nullptr;
    bool renderPending_ = false;
    std::uint64_t seenUpdates_ = 0;
};

}  // namespace tolvane
