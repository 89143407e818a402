#pragma once

// Fakes for tests of the main window: questions the test answers itself, effects that answer
// as the real install, launch, capture and send would, and a feedback platform that accepts
// notes and questionnaire answers with the facts it was given.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneVarirodeMac/App/MainWindow.hpp"
#include "TolvaneVarirodeMac/Flow/FeedbackModel.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"
#include "TolvaneVarirodeMac/Qt/QtMainQueue.hpp"
#include "TolvaneVarirodeMac/Screens/ModalQuestions.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/TolvaneVarirodeMac/ShellFakes.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::window_test {

// Every question waits until the test answers it.
class ScriptedQuestions final : public ModalQuestions {
public:
    std::optional<ScreenQuestion> stop;
    int stopAsked = 0;
    std::map<Alert, int> alertsShown;

    void ask(QWidget*, const ScreenQuestion& question,
             std::function<void(bool)> answered) override {
        stop = question;
        stopAnswer_ = std::move(answered);
        ++stopAsked;
    }
    void update(const ScreenQuestion& question) override {
        if (stop) stop = question;
    }
    void close() override {
        stop.reset();
        stopAnswer_ = nullptr;
    }
    bool isOpen() const override { return stop.has_value(); }
    void alert(QWidget*, Alert alert, std::function<void(bool)> answered) override {
        open_[alert] = std::move(answered);
        ++alertsShown[alert];
    }
    bool alertOpen(Alert alert) const override { return open_.count(alert) != 0; }

    // The participant's answers.
    void answerStop(bool confirmed) {
        auto answered = std::move(stopAnswer_);
        stop.reset();
        answered(confirmed);
    }
    void answerAlert(Alert alert, bool action) {
        auto answered = std::move(open_.at(alert));
        open_.erase(alert);
        answered(action);
    }

private:
    std::function<void(bool)> stopAnswer_;
    std::map<Alert, std::function<void(bool)>> open_;
};

// Answers each effect later, through the main queue, with the events the real effects send:
// an install succeeds, a launch starts `game`, a capture starts with its first frame and
// finishes with `clip`, a send reports 50 % and then `facts`.
class AnsweringEffects final : public UnwiredShellEffects {
public:
    GameChoice game;
    FinishedClip clip;
    DeliveryFacts facts;
    std::vector<std::string> calls;

    void installGame(FlowModel& model, const std::optional<GameDeliveryInfo>&,
                     const std::optional<GameScope>&) override {
        calls.push_back("installGame");
        model.post([](FlowModel& m) { m.send(flow_event::InstallSucceeded{std::nullopt}); });
    }
    void launchGame(FlowModel& model, const std::string&,
                    const std::optional<GameScope>&) override {
        calls.push_back("launchGame");
        model.post([game = game](FlowModel& m) { m.send(flow_event::GameLaunched{game}); });
    }
    void startCapture(FlowModel& model, const GameChoice&) override {
        calls.push_back("startCapture");
        model.post([](FlowModel& m) {
            m.send(flow_event::CaptureStarted{});
            m.send(flow_event::FirstFrame{m.clock().elapsedMs()});
        });
    }
    void stopCapture(FlowModel& model, std::int64_t) override {
        calls.push_back("stopCapture");
        model.post([clip = clip](FlowModel& m) { m.send(flow_event::CaptureFinished{clip}); });
    }
    void sendRecordings(FlowModel& model) override {
        calls.push_back("sendRecordings");
        model.post([facts = facts](FlowModel& m) {
            m.send(flow_event::SendProgress{SendProgress(50)});
            m.post([facts](FlowModel& later) { later.send(flow_event::SendFinished{facts}); });
        });
    }
};

// Takes notes and answers at once; hands out `form` to edit.
class AnsweringFeedback final : public FeedbackPlatform {
public:
    Questionnaire form;
    DeliveryFacts afterNotes;
    DeliveryFacts afterQuestionnaire;
    std::vector<NotesDraft> notes;
    std::vector<QuestionnaireRawAnswers> answers;

    DeliveryFacts saveNotes(const NotesDraft& draft) override {
        notes.push_back(draft);
        return afterNotes;
    }
    DeliveryFacts retryFeedback() override { return afterQuestionnaire; }
    QuestionnaireOutcome submitQuestionnaire(const QuestionnaireRawAnswers& raw) override {
        answers.push_back(raw);
        return {QuestionnaireOutcome::Delivered{afterQuestionnaire}};
    }
    std::optional<DeliveryFacts> facts(std::optional<std::int64_t>, std::optional<bool>) override {
        return afterQuestionnaire;
    }
    std::optional<RecorderSession::QuestionnaireEditor> questionnaireEditor() override {
        return RecorderSession::QuestionnaireEditor{
            form, {}, RecorderSession::QuestionnaireEditor::Editing{}};
    }
    void saveQuestionnaireDraft(const QuestionnaireRawAnswers&) override {}
};

// The test game as the frontmost application; remembers what it was asked to show.
class ShowingWorkspace final : public AppWorkspace {
public:
    std::optional<App> front;
    std::vector<std::filesystem::path> shown;

    std::optional<App> frontmost() override { return front; }
    std::optional<App> running(std::int32_t pid) override {
        if (front && front->processID == pid) return front;
        return std::nullopt;
    }
    void activate(std::int32_t) override {}
    void keepDisplayAwake(bool, const std::string&) override {}
    void reveal(const std::filesystem::path& file) override { shown.push_back(file); }
    void openFolder(const std::filesystem::path& folder) override { shown.push_back(folder); }
};

// The DEV build's flow model with its built-in platform, as the composition root makes it, on
// Qt's event loop with real worker threads; the effects and the feedback platform answer as
// above, the test game (pid 4242) is the frontmost application and the only candidate, and the
// window over it all.
struct WindowRig {
    static constexpr std::int32_t gamePid = 4242;

    test::Sandbox sandbox;
    std::shared_ptr<AnsweringEffects> effects = std::make_shared<AnsweringEffects>();
    std::shared_ptr<AnsweringFeedback> feedback = std::make_shared<AnsweringFeedback>();
    std::shared_ptr<shell_test::ScriptedPermissions> permissions =
        std::make_shared<shell_test::ScriptedPermissions>();
    std::shared_ptr<ShowingWorkspace> workspace = std::make_shared<ShowingWorkspace>();
    std::unique_ptr<FlowModel> model;
    std::unique_ptr<MainWindow> window;
    // What the window handed to the desktop's opener, in order.
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();

    // `questions`: none for the window's own message boxes; `adjust` changes the host's parts
    // before the composition root builds the model.
    explicit WindowRig(std::shared_ptr<ModalQuestions> questions = nullptr,
                       const std::function<void(CompositionRoot::Host&)>& adjust = {},
                       std::vector<std::string> arguments = {"--dev-countdown-seconds", "1"}) {
        const std::string bundleId(BuildMetadata::devBundleId);
        const std::string gameId(DevStandInPlatform::testGameBundleId);
        workspace->front = AppWorkspace::App{gamePid, gameId};
        effects->game = GameChoice{gamePid, gameId, "Tolvane Test Game", std::nullopt};
        const auto file = sandbox.write("clip/recording.mp4", std::string(4096, 'v'));
        effects->clip = FinishedClip{65'000, 4'000, file.string(), 4096, true, false};

        auto queue = std::make_shared<QtMainQueue>();
        CompositionRoot::Host host;
        host.bundleId = bundleId;
        host.clock = std::make_shared<SystemTimeSource>();
        host.queue = queue;
        host.tasks = std::make_shared<ThreadTaskRunner>();
        host.permissions = permissions;
        host.workspace = workspace;
        host.effects = effects;
        host.listGames = [gameId] {
            return std::vector<GameCandidate>{{gamePid, gameId, "Tolvane Test Game"}};
        };
        host.updateParts = [queue, bundleId](const std::vector<std::string>& a, bool on) {
            return shell_test::offlineUpdateParts(a, on, bundleId, queue);
        };
        host.applicationSupport = sandbox / "support";
        host.temporaryRoot = sandbox / "tmp";
        std::filesystem::create_directories(sandbox / "tmp");
        if (adjust) adjust(host);
        arguments.insert(arguments.begin(), "app");
        model = CompositionRoot::build(LaunchOptions::fromProcessArguments(arguments),
                                       DevOverrides(arguments), arguments, host);
        model->feedback().platform = feedback;
        model->feedback().report = [weak = model->lifetime()](const FlowEvent& event) {
            if (const auto self = weak.lock()) (*self)->send(event);
        };

        MainWindow::Options options;
        options.questions = std::move(questions);
        options.openURL = [opened = opened](const std::string& link) { opened->push_back(link); };
        window = std::make_unique<MainWindow>(*model, MainWindow::updateOf(*model), options);
    }
    ~WindowRig() {
        window.reset();
        model.reset();
    }
};

}  // namespace tolvane::window_test
