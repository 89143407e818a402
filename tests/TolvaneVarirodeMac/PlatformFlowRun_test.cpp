// The platform flow rehearsal over the live flow model with a manual main queue and virtual
// time: the host's pause moves the queue on, so the model's ticker, its platform work and the
// effects' answers all happen while a step waits, as they do on the real main loop.

#include "TolvaneVarirodeMac/Rehearsal/PlatformFlowRun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "ShellFakes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
using S = FlowStage;
namespace ev = flow_event;

// One identity for the launched game, given out by launchGame, runningCopy and application alike.
// If they disagreed, the run could not match the game it launched with the one in front and the
// one captured.
constexpr std::int32_t gamePid = 4242;
constexpr const char* gameBundleId = "com.example.game";

// Answers by call: the redeem, the consent and every refresh each have their own answer.
class RehearsalPlatform final : public VarirodePlatform {
public:
    // An unset answer is not an empty session: answer() throws PlatformError::failed() for it.
    // World fills in onRedeem and onRefresh but leaves onConsent unset, so a test whose visit
    // confirms consent has to set it first.
    std::function<SessionParameters()> onRedeem;
    std::function<SessionParameters()> onConsent;
    std::function<SessionParameters()> onRefresh;
    // Calls in the order they arrived. A redeem keeps its code ("redeem ABC123"), while a consent
    // keeps the number of ticked boxes and not their names ("consent 2").
    std::vector<std::string> calls;

    SessionParameters redeem(const std::string& code, std::stop_token) override {
        calls.push_back("redeem " + code);
        return answer(onRedeem);
    }
    SessionParameters refresh(std::stop_token) override {
        calls.push_back("refresh");
        return answer(onRefresh);
    }
    SessionParameters confirmConsent(const std::string&, const std::set<std::string>& ticked,
                                     std::stop_token) override {
        calls.push_back("consent " + std::to_string(ticked.size()));
        return answer(onConsent);
    }

private:
    static SessionParameters answer(const std::function<SessionParameters()>& f) {
        if (!f) throw PlatformError::failed();
        return f();
    }
};

// The host and the effects need the World that owns them, so their methods that look inside it are
// defined further down, once World is complete.
struct World;

// The machine in virtual time: the clock is the main queue's, a pause advances it in steps of
// at most 50 ms and runs the work that was started meanwhile.
class FakeHost final : public PlatformFlowRun::Host {
public:
    // Stores the reference and nothing more: World creates this host while its own members are
    // still being built, so nothing may be read through world_ here.
    explicit FakeHost(World& world) : world_(world) {}

    // The defaults from here to the window size describe a machine that passes the run's guards:
    // volume 0, console unlocked, DEV bundle id. A guard test spoils one of them.
    std::optional<PlatformFlowRun::AudioOutput> audio = PlatformFlowRun::AudioOutput{0.0F, false};
    bool console = true;
    std::optional<std::string> bundle = std::string(BuildMetadata::devBundleId);
    bool pictures = true;
    PlatformFlowRun::ContentSize size{900, 640};
    // Each size the run asks for, restores included, so a test can count changes that cancel each
    // other out in `size`.
    std::vector<PlatformFlowRun::ContentSize> sizes;
    // What the next tool call prints; without a value the tool gave nothing, which readProbe
    // reports as "ffprobe_failed".
    std::optional<std::string> probeOutput;
    std::vector<std::vector<std::string>> toolCalls;
    std::string games;

    // The application is asked to quit once virtual time reaches this many seconds.
    std::optional<double> quitAt;

    double now() override;
    void pause(std::chrono::milliseconds duration) override;
    // now() starts from a fixed base, which is taken off again here, so quitAt counts from the
    // start of the World. With quitAt at 20 the answer turns true once the queue's clock has
    // reached 20,000 ms, and stays true.
    bool stopRequested() override { return quitAt && now() - 1'700'000'000.0 >= *quitAt; }
    std::optional<std::string> bundleId() override { return bundle; }
    std::string preferredLocalisation() override { return "pt"; }
    std::optional<PlatformFlowRun::AudioOutput> audioOutput() override { return audio; }
    bool consoleUnlocked() override { return console; }
    // The access code field's text at each picture.
    std::vector<std::string> codesPictured;
    std::optional<std::string> windowPng() override;
    std::optional<PlatformFlowRun::ContentSize> contentSize() override { return size; }
    void setContentSize(PlatformFlowRun::ContentSize s) override {
        size = s;
        sizes.push_back(s);
    }
    std::optional<std::int32_t> frontmostPid() override;
    std::optional<PlatformFlowRun::App> application(std::int32_t pid) override;
    void activate(const PlatformFlowRun::App& app) override;
    std::optional<std::string> runTool(const std::string& executable,
                                       const std::vector<std::string>& arguments) override {
        auto call = arguments;
        // The executable goes in front, so a test can compare the whole command line as one list.
        call.insert(call.begin(), executable);
        toolCalls.push_back(call);
        return probeOutput;
    }
    std::string gamesFolder() override { return games; }

private:
    World& world_;
};

class FakeFinalRead final : public PlatformFlowRun::Platform {
public:
    // Affects refresh() alone. view() and facts() go on answering, which lets a test combine a
    // failed final read with delivery facts that are still available.
    bool throws = false;
    std::function<std::optional<EnrollmentView>()> answer;
    std::optional<DeliveryFacts> facts_;
    int refreshes = 0;

    void refresh() override {
        // Counted before the throw, so failed attempts are included.
        ++refreshes;
        if (throws) throw PlatformError::offline();
    }
    std::optional<EnrollmentView> view() override { return answer ? answer() : std::nullopt; }
    std::optional<DeliveryFacts> facts() override { return facts_; }
};

class FakeGames final : public PlatformFlowRun::Games {
public:
    // Two separate facts: installGame sets `copy`, launchGame sets `running`, and releaseGame
    // clears both.
    bool copy = false;
    bool running = false;
    bool hasCopy() override { return copy; }
    std::optional<PlatformFlowRun::RunningCopy> runningCopy() override {
        if (!running) return std::nullopt;
        return PlatformFlowRun::RunningCopy{gamePid, gameBundleId};
    }
};

// The notes go to the platform and come back accepted (or refused).
class FakeFeedback final : public FeedbackPlatform {
public:
    bool refuse = false;
    std::vector<NotesDraft> saved;
    DeliveryFacts saveNotes(const NotesDraft& draft) override {
        // Kept before the refusal is thrown, so `saved` also holds drafts that were not accepted.
        saved.push_back(draft);
        if (refuse) throw PlatformError::offline();
        return flow_test::receipt(false, false);
    }
    DeliveryFacts retryFeedback() override { return flow_test::receipt(false, false); }
    QuestionnaireOutcome submitQuestionnaire(const QuestionnaireRawAnswers&) override {
        throw PlatformError::failed();
    }
    std::optional<DeliveryFacts> facts(std::optional<std::int64_t>, std::optional<bool>) override {
        return std::nullopt;
    }
    std::optional<RecorderSession::QuestionnaireEditor> questionnaireEditor() override {
        return std::nullopt;
    }
    void saveQuestionnaireDraft(const QuestionnaireRawAnswers&) override {}
};

// Install, launch, capture and send as the real effects answer them, through the main queue.
class RehearsalEffects final : public UnwiredShellEffects {
public:
    explicit RehearsalEffects(World& world) : world_(world) {}
    // When false, sendRecordings returns without posting any event, and the flow stays in the
    // sending stage until the run calls it stuck.
    bool answerSend = true;
    void downloadGuide(FlowModel& model, const GuideAttempt& attempt) override;
    void installGame(FlowModel& model, const std::optional<GameDeliveryInfo>&,
                     const std::optional<GameScope>&) override;
    void launchGame(FlowModel& model, const std::string&, const std::optional<GameScope>&) override;
    void releaseGame(FlowModel& model) override;
    void startCapture(FlowModel& model, const GameChoice&) override {
        // Both events go out in one queued job, in this order: the capture has started before its
        // first frame is reported. The frame's time comes from the model's clock and is therefore
        // virtual as well.
        model.post([](FlowModel& m) {
            m.send(ev::CaptureStarted{});
            m.send(ev::FirstFrame{m.clock().elapsedMs()});
        });
    }
    void stopCapture(FlowModel& model, std::int64_t) override;
    void sendRecordings(FlowModel& model) override;

private:
    World& world_;
};

// The guide player as the pane drives it, in virtual time: `play` starts it once the video is
// downloaded; its position advances while it plays, and at the end it stores its figures and
// tells the flow, as the pane does. Other modes stand for a player that never starts, a skip
// the player detects, and a playback that fails.
struct FakeGuidePlayer {
    enum class Mode { plays, neverPlays, skipped, fails };
    Mode mode = Mode::plays;
    double duration = 120;
    // Seconds of video, moved on by turn() alone and kept through a pause.
    double position = 0;
    bool playing = false;
    std::vector<double> toggledAt;

    void play(FlowModel& model, const GuideAttempt& attempt) {
        // Leaves without setting guideHooks or queueing a turn, so the model has a downloaded
        // video but no player to ask about it.
        if (mode == Mode::neverPlays) return;
        playing = true;
        // The three hooks toggle the player, tell whether it plays and give its position. The
        // toggle notes the position before it switches, so a pause and the resume that follows it
        // leave two equal entries. The hooks hold this object's address, so the player must stay
        // where it is while they are set.
        model.guideHooks =
            FlowModel::GuideHarnessHooks{[this] {
                                             toggledAt.push_back(position);
                                             playing = !playing;
                                         },
                                         [this] { return playing; }, [this] { return position; }};
        turn(model, attempt);
    }
    void turn(FlowModel& model, const GuideAttempt& attempt) {
        // A turn comes every 250 ms and adds 0.25 s, so the video runs at the speed of virtual
        // time. While paused the turns go on but the position stands still, which is how a later
        // toggle can resume it.
        if (playing) position += 0.25;
        if (mode == Mode::skipped && position >= 10) {
            // Each of the three endings clears the hooks before sending its event, so the flow
            // does not find a player that has already gone. Returning before postAfter is what
            // stops the chain of turns.
            model.guideHooks.reset();
            model.send(ev::GuideTampered{attempt});
            return;
        }
        if (mode == Mode::fails && position >= 5) {
            model.guideHooks.reset();
            model.send(ev::GuidePlaybackFailed{attempt});
            return;
        }
        if (position >= duration) {
            // Set before GuideEnded is sent, so the figures are there for whatever reacts to the
            // event. They come back in the report as guideFrontierSeconds (120) and
            // guideBudgetLeftSeconds (1.5).
            model.guideFinalStats = FlowModel::GuideFinalStats{duration, 1.5};
            model.guideHooks.reset();
            model.send(ev::GuideEnded{attempt});
            return;
        }
        // The attempt is captured by value because the reference belongs to the call now running;
        // the model and the player are captured by address and must outlive the queued turn.
        model.queue().postAfter(250ms, [this, &model, attempt] { turn(model, attempt); });
    }
};

// One visit with everything around it: the flow model, its fakes, the run's options and the facts
// the fakes share, which are clip, gameAlive and bundlePath. The host, the effects and several
// callbacks keep this object's address, so it must not be copied or moved. As the model is
// declared after the sandbox, it is destroyed before the folder its store works in.
struct World {
    explicit World(SessionParameters session) {
        // Redeem and refresh give the same session until a test replaces them. For a session that
        // asks for consent, a test that goes on past that screen also has to replace onRefresh, or
        // the next refresh would ask for consent again.
        platform->onRedeem = [session] { return session; };
        platform->onRefresh = [session] { return session; };
        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.platform = platform;
        // The model reads the same queue time as FakeHost::now(), so the durations in the report
        // and the model's own timers agree.
        s.clock = std::make_shared<QueueClock>(queue);
        s.queue = queue;
        s.tasks = tasks;
        s.permissions = permissions;
        s.workspace = workspace;
        s.effects = effects;
        s.store = RecordingStore(sandbox / "Sessions");
        s.store->validateRoot(true);
        // Present for the flow model's release; the fake effects do the delivery's work.
        s.delivery = std::make_shared<GameDelivery>(nullptr, nullptr);
        model = std::make_unique<FlowModel>(std::move(s), permissions->state, 1);
        // Wired up once the model exists, because the report callback sends its events straight
        // back into it.
        model->feedback().platform = feedback;
        model->feedback().report = [this](const FlowEvent& event) { model->send(event); };

        host->games = (sandbox / "Games").string();
        // The bundle lies inside the folder the host names as the games folder, which is what
        // launchedInsideGamesFolder depends on. The "copy" level in between gives releaseGame one
        // folder to delete without touching Games itself.
        bundlePath = sandbox / "Games" / "copy" / "Example.app";
        options.scenario = PlatformFlowScenario::session;
        options.code = "ABC123";
        options.language = "pt";
        options.outputDirPath = (sandbox / "shots").string();
        options.reportPath = (sandbox / "report.json").string();
        options.ffprobePath = "/usr/bin/ffprobe";
        // A believable one-minute recording: a video track and two audio tracks, each within a few
        // hundredths of the 60 s that stopCapture reports.
        host->probeOutput = R"({"streams":[{"index":0,"codec_type":"video","duration":"60.0"},
            {"index":1,"codec_type":"audio","duration":"60.02"},
            {"index":2,"codec_type":"audio","duration":"59.98"}],
            "format":{"duration":"60.05"}})";
    }

    void settle() {
        // Tasks go first; the queue gets its turn only when no task is left. Either kind of work
        // may start more of the other, so the loop ends only when both have nothing to do in the
        // same round.
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }

    PlatformFlowReport run() {
        // The collaborators are handed over at this moment, so a test may still replace or reset
        // one after building the World; the guard test removes finalRead that way.
        PlatformFlowRun run(options, *model, {host, finalRead, games});
        return run.execute();
    }

    std::vector<std::string> stageNames(const PlatformFlowReport& report) const {
        std::vector<std::string> names;
        for (const auto& stage : report.stages) names.push_back(stage.name);
        return names;
    }

    // The final view of a platform that took this recording and gave a receipt.
    void platformConfirms() {
        // The view is built when the run asks for it and not here. The clip gets its session id
        // only in stopCapture, long after a test has called this.
        finalRead->answer = [this] { return confirmedView(); };
        finalRead->facts_ = flow_test::receipt(false, false);
    }
    EnrollmentView confirmedView() const {
        EnrollmentView view;
        // The same participation id that stopCapture writes into the manifest.
        view.participationId = "part-1";
        RemoteUpload upload;
        // The upload is matched to the recording by this id, which is derived from the clip just
        // captured. value() throws if the id has no wire form, so a broken fixture shows at once.
        upload.clientSessionId = RecordingStore::wireID(clip.sessionId).value();
        upload.state = "uploaded";
        upload.kind = "session";
        view.uploads.push_back(upload);
        view.notes = NotesStatus{true, std::nullopt};
        view.minimumActiveSeconds = 60;
        Receipt receipt;
        receipt.receiptId = "R-1";
        // Equal to both the clip's 60,000 ms and the minimum of 60 s set above, so the receipt
        // covers exactly the required time.
        receipt.acceptedActiveMs = 60'000;
        view.receipt = receipt;
        return view;
    }

    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<RehearsalPlatform> platform = std::make_shared<RehearsalPlatform>();
    std::shared_ptr<RehearsalEffects> effects = std::make_shared<RehearsalEffects>(*this);
    std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(*this);
    std::shared_ptr<FakeFinalRead> finalRead = std::make_shared<FakeFinalRead>();
    std::shared_ptr<FakeGames> games = std::make_shared<FakeGames>();
    std::unique_ptr<FlowModel> model;
    PlatformFlowSelfTestOptions options;
    std::filesystem::path bundlePath;
    // Empty until stopCapture fills it; sendRecordings and confirmedView read it afterwards.
    RecordingStore::NewClip clip;
    bool gameAlive = false;
    FakeGuidePlayer guidePlayer;
};

std::optional<std::string> FakeHost::windowPng() {
    // Noted before the check for `pictures`, so the field's text is known for each attempt,
    // including those that give no picture.
    codesPictured.push_back(world_.model->codeText());
    if (!pictures) return std::nullopt;
    return std::string("\x89PNG picture");
}

double FakeHost::now() {
    // Milliseconds of queue time become seconds on a fixed base: 20,000 ms gives 1,700,000,020.0.
    // Only differences between two readings matter to the tests.
    return 1'700'000'000.0 + static_cast<double>(world_.queue->now().count()) / 1000.0;
}

void FakeHost::pause(std::chrono::milliseconds duration) {
    // Work that is already waiting runs before time moves, even for a pause of zero.
    world_.settle();
    // A pause of 120 ms advances by 50, 50 and 20 ms. Settling after each step lets an answer
    // start new timers while the pause is still going on, instead of only once all of it has
    // passed.
    for (auto left = duration; left > 0ms; left -= 50ms) {
        world_.queue->advance(std::min(left, 50ms));
        world_.settle();
    }
}

std::optional<std::int32_t> FakeHost::frontmostPid() {
    if (!world_.workspace->front) return std::nullopt;
    return world_.workspace->front->processID;
}

std::optional<PlatformFlowRun::App> FakeHost::application(std::int32_t pid) {
    // Any other pid, or this one after releaseGame, is an application that no longer exists.
    if (pid != gamePid || !world_.gameAlive) return std::nullopt;
    return PlatformFlowRun::App{gamePid, gameBundleId, world_.bundlePath.string()};
}

void FakeHost::activate(const PlatformFlowRun::App& app) {
    // Writes the value frontmostPid reads, so an activated game is in front at the next look.
    world_.workspace->front = AppWorkspace::App{app.pid, app.bundleId};
}

void RehearsalEffects::downloadGuide(FlowModel& model, const GuideAttempt& attempt) {
    World& w = world_;
    model.post([&w, attempt](FlowModel& m) {
        // The flow hears of the download first, and only then does the player start and set its
        // hooks. The attempt is a copy, since the caller's reference may be gone by the time the
        // queue runs this.
        m.send(ev::GuideDownloaded{attempt});
        w.guidePlayer.play(m, attempt);
    });
}

void RehearsalEffects::installGame(FlowModel& model, const std::optional<GameDeliveryInfo>&,
                                   const std::optional<GameScope>&) {
    World& w = world_;
    model.post([&w](FlowModel& m) {
        // The folder and the `copy` flag are in place before the event, so a check made as the
        // stage changes already finds the installed game.
        std::filesystem::create_directories(w.bundlePath);
        w.games->copy = true;
        m.send(ev::InstallSucceeded{std::nullopt});
    });
}

void RehearsalEffects::launchGame(FlowModel& model, const std::string&,
                                  const std::optional<GameScope>&) {
    World& w = world_;
    model.post([&w](FlowModel& m) {
        // The process, the running copy and the front window all change before GameLaunched is
        // sent. Sent earlier, the event could make the run look for a game that is not there yet.
        w.gameAlive = true;
        w.games->running = true;
        w.workspace->front = AppWorkspace::App{gamePid, gameBundleId};
        m.send(ev::GameLaunched{GameChoice{gamePid, gameBundleId, "Example Game", std::nullopt}});
    });
}

// Works at once and not through the queue. It may also run when nothing was installed: the flags
// are already false, and remove_all accepts a path that does not exist.
void RehearsalEffects::releaseGame(FlowModel&) {
    world_.gameAlive = false;
    world_.games->running = false;
    world_.games->copy = false;
    std::filesystem::remove_all(world_.bundlePath.parent_path());
}

void RehearsalEffects::stopCapture(FlowModel& model, std::int64_t) {
    World& w = world_;
    model.post([&w](FlowModel& m) {
        // Kept in the World because the sending step deletes this file later and confirmedView
        // needs its session id.
        w.clip = m.store()->newClip(UUID::random());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the manifest and the event mention it. Its text has five characters, the
        // 5 passed to both.
        std::ofstream(w.clip.recordingURL) << "movie";
        m.store()->writeManifest(
            SessionManifest(w.clip.sessionId, "part-1", 0, "completed", "user_stop", 60'000, 0,
                            "recording.mp4", 5, "1.2.1"),
            w.clip.directory);
        m.send(ev::CaptureFinished{
            FinishedClip{60'000, 0, w.clip.recordingURL.string(), 5, true, false}});
    });
}

void RehearsalEffects::sendRecordings(FlowModel& model) {
    if (!answerSend) return;
    World& w = world_;
    model.post([&w](FlowModel& m) {
        // Only the movie is removed; the manifest beside it stays. The report's mediaDeleted and
        // manifestKept both depend on this, and the file has to be gone before SendFinished moves
        // the flow on.
        std::filesystem::remove(w.clip.recordingURL);
        m.send(ev::SendFinished{flow_test::receipt(true, false)});
    });
}

// A session that asks for consent, delivers the game and counts the recorded time itself, so
// the finished recording is sent at once; one minute is required.
SessionParameters rehearsalSession() {
    SessionParameters s = flow_test::counted(
        flow_test::withPackage(flow_test::needsConsent(flow_test::readySession())));
    s.requiredMs = 60'000;
    return s;
}

SessionParameters consented(SessionParameters s) {
    // The session as it stands after the boxes were ticked: ready, and with no consent left to ask
    // for. Although isInstalled is true here, the visit still passes through the install stage.
    s.readiness = SessionReadiness::ready;
    s.consent.reset();
    s.isInstalled = true;
    return s;
}

TEST(PlatformFlowRun, CleanSessionVisitPassesTheVerdict) {
    World w(rehearsalSession());
    // The refresh is replaced along with the consent, because the flow asks the platform again
    // before it starts the recording.
    w.platform->onConsent = [] { return consented(rehearsalSession()); };
    w.platform->onRefresh = [] { return consented(rehearsalSession()); };
    w.platformConfirms();

    const PlatformFlowReport report = w.run();

    // Compared as a list before `passed`, so a failing run prints the reasons for its verdict.
    EXPECT_EQ(report.problems, std::vector<std::string>{});
    EXPECT_TRUE(report.passed);
    // The stages as the watch saw them; summary is passed inside one event on the way to sending.
    EXPECT_EQ(w.stageNames(report),
              (std::vector<std::string>{"accessCode", "consent", "briefing", "install", "ready",
                                        "countdown", "starting", "recording", "stopping", "sending",
                                        "notes", "done", "accessCode"}));
    EXPECT_EQ(w.platform->calls.front(), "redeem ABC123");
    EXPECT_EQ(w.platform->calls.at(1), "consent 2") << "every box was ticked";
    EXPECT_EQ(report.readinessAfterCode, "consent");
    EXPECT_EQ(report.consentBoxes, (std::vector<std::string>{"terms", "recording"}));
    EXPECT_EQ(report.installBytes, 1'000'000);
    EXPECT_TRUE(report.launchedInsideGamesFolder);
    EXPECT_TRUE(report.captureTargetIsLaunchedGame);
    // The test mode gives no bonus time: the limit may stop the recording while the
    // confirmation is on screen; either way it is a completion.
    EXPECT_TRUE(report.stopReason == "user_stop" || report.stopReason == "grace_expired")
        << report.stopReason;
    EXPECT_EQ(report.manifestStatus, "completed");
    EXPECT_EQ(report.recordingProbe, "ffprobe");
    ASSERT_EQ(w.host->toolCalls.size(), 1u) << "the recording is probed once";
    // The exact arguments matter: readProbe expects JSON with the type and duration of each stream
    // and the duration of the format, which is what they ask for.
    EXPECT_EQ(w.host->toolCalls[0],
              (std::vector<std::string>{"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                        "stream=index,codec_type,duration:format=duration", "-of",
                                        "json", w.clip.recordingURL.string()}));
    EXPECT_EQ(report.receiptId, "R-1");
    EXPECT_TRUE(report.clipConfirmed);
    EXPECT_EQ(report.uploadStates, std::vector<std::string>{"session:uploaded"});
    EXPECT_EQ(report.notesAnswerCount, 7);
    EXPECT_EQ(report.notesCommentCharacters, 79);
    ASSERT_EQ(w.feedback->saved.size(), 1u);
    // Seven entries, as notesAnswerCount says: two answers of 7 and five of 4.
    EXPECT_EQ(w.feedback->saved[0].answers,
              (std::map<std::string, std::int64_t>{{"game_score", 7},
                                                   {"recommend", 7},
                                                   {"fun", 4},
                                                   {"understand", 4},
                                                   {"visual", 4},
                                                   {"pace", 4},
                                                   {"keep_playing", 4}}));
    // The first two follow from sendRecordings, which deletes the movie and leaves the manifest,
    // and the last two from releaseGame, which removes the copy and ends the process.
    EXPECT_TRUE(report.mediaDeleted && report.manifestKept && report.gameCopyGone &&
                report.gameProcessGone);
    EXPECT_EQ(report.focusRestores, 0) << "the launched game stayed in front";

    // Every listed picture is on disk, numbered from 01 without gaps, and the notes were taken
    // tall with the window's size given back.
    std::vector<std::string> files;
    for (const auto& stage : report.stages) {
        for (const auto& name : stage.screenshots) files.push_back(name);
    }
    ASSERT_FALSE(files.empty());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The number has two digits: index 0 gives "01-", index 8 gives "09-" and index 9 gives
        // "10-". The comparison takes three characters and so holds for up to 99 pictures.
        EXPECT_EQ(files[i].substr(0, 3), (i < 9 ? "0" : "") + std::to_string(i + 1) + "-");
        EXPECT_TRUE(std::filesystem::exists(w.sandbox / "shots" / files[i])) << files[i];
    }
    EXPECT_EQ(files.front(), "01-accesscode.png");
    EXPECT_EQ(files.at(1), "02-accesscode-typed.png");
    // The typed code is pictured masked, as the report leaves it out.
    ASSERT_GE(w.host->codesPictured.size(), 2u);
    // Six stars for the six characters of the code, at index 1, the picture stored as
    // 02-accesscode-typed.png.
    EXPECT_EQ(w.host->codesPictured.at(1), "******");
    for (const auto& text : w.host->codesPictured) EXPECT_NE(text, "ABC123");
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) {
                                // The suffixes do not overlap: a name ending in
                                // "-recording-late.png" does not end in "-recording.png", so no
                                // file is counted twice.
                                return f.ends_with("-install-installed.png") ||
                                       f.ends_with("-install-ready.png") ||
                                       f.ends_with("-recording.png") ||
                                       f.ends_with("-recording-late.png") ||
                                       f.ends_with("-recording-finish.png");
                            }),
              5);
    EXPECT_EQ(w.host->size.height, 640);
    EXPECT_EQ(w.host->sizes.size(), 4u) << "two tall notes pictures, each restored";
}

// An onboarding with a guide of two minutes that delivers the game.
SessionParameters onboardingSession() {
    SessionParameters s = flow_test::counted(flow_test::withPackage(flow_test::onboarding()));
    // Half of what the clip brings, so stopCapture's 60,000 ms is enough here too.
    s.requiredMs = 30'000;
    s.isInstalled = true;
    return s;
}

TEST(PlatformFlowRun, RealGuidePlaysToItsEndWithOnePause) {
    // No consent answer is needed: this session starts with the guide, and the visit never shows
    // the consent screen. The refresh goes on giving the onboarding session.
    World w(onboardingSession());
    w.options.realGuide = true;
    w.options.scenario = PlatformFlowScenario::onboarding;
    w.platformConfirms();
    const PlatformFlowReport report = w.run();

    EXPECT_EQ(report.readinessAfterCode, "guide");
    EXPECT_FALSE(report.guideEndSimulated);
    // Paused once, at the first look past half the contract length (60 s), for 2 s.
    ASSERT_EQ(w.guidePlayer.toggledAt.size(), 2u);
    EXPECT_GE(w.guidePlayer.toggledAt[0], 60.0);
    // The run notices the position only when it looks, so the pause comes a little after 60 s; the
    // limit leaves half a second for that.
    EXPECT_LT(w.guidePlayer.toggledAt[0], 60.5);
    // A paused player's turns add nothing, so the resume is noted at the position of the pause.
    EXPECT_EQ(w.guidePlayer.toggledAt[1], w.guidePlayer.toggledAt[0]) << "paused meanwhile";
    ASSERT_TRUE(report.guidePlaybackSeconds);
    EXPECT_NEAR(*report.guidePlaybackSeconds, 122.0, 0.5) << "two minutes of video and the pause";
    EXPECT_EQ(report.guideFrontierSeconds, 120.0);
    EXPECT_EQ(report.guideBudgetLeftSeconds, 1.5);
    EXPECT_FALSE(report.guideNote);
    const auto& guide = report.stages.at(1);
    EXPECT_EQ(guide.name, "guide");
    // The numbers run through the whole visit: 01 and 02 were used for the access code.
    EXPECT_EQ(guide.screenshots, (std::vector<std::string>{"03-guide.png", "04-guide-playing.png",
                                                           "05-guide-check.png"}));
    EXPECT_EQ(report.errors, std::vector<std::string>{}) << "the visit went on to its end";
    EXPECT_EQ(report.finalStage, "done");
}

TEST(PlatformFlowRun, RealGuideThatCannotFinishEndsTheStep) {
    using Mode = FakeGuidePlayer::Mode;
    struct Case {
        Mode mode;
        std::string sentence;
        // Only a detected skip brings the restarted notice; a player that never starts or fails
        // does not.
        bool restartedShown;
    };
    const std::vector<Case> cases = {
        {Mode::neverPlays, "guide paused: window not visible", false},
        {Mode::skipped, "the player was sent back to the intro with the restarted notice", true},
        {Mode::fails, "the orientation video failed to play: failed(playback)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        // platformConfirms is not called, because each of these visits ends at the guide, long
        // before the final read.
        World w(onboardingSession());
        w.options.realGuide = true;
        w.options.scenario = PlatformFlowScenario::onboarding;
        w.guidePlayer.mode = c.mode;
        const PlatformFlowReport report = w.run();
        EXPECT_EQ(report.errors, std::vector<std::string>{c.sentence});
        EXPECT_EQ(report.guideRestartedShown, c.restartedShown);
        EXPECT_EQ(report.stages.back().name, "guide");
        // A playback time is reported only for a guide that reached its end.
        EXPECT_FALSE(report.guidePlaybackSeconds);
        if (c.mode == Mode::neverPlays) {
            EXPECT_EQ(report.guideNote, c.sentence);
            // With no player there is no event to end the wait, so the run has to give up by
            // itself. The 150 s are virtual and cost the test no real time.
            EXPECT_GE(report.stages.back().seconds, 150.0);
        }
    }
}

TEST(PlatformFlowRun, GuardsRefuseBeforeAnythingIsSent) {
    // Each case spoils one condition of a World that would otherwise get past the guards. One case
    // spoils two, which shows that the guards are asked in order and that the first refusal is the
    // last.
    struct Case {
        const char* name;
        std::function<void(World&)> setUp;
        const char* sentence;
    };
    const char* mute =
        "refusing to run: mute the output or set its volume to 0 first (the self-test never "
        "changes the volume)";
    const std::vector<Case> cases = {
        {"volume unreadable, not muted",
         [](World& w) {
             // A volume that cannot be read counts as loud unless the output is muted.
             w.host->audio = PlatformFlowRun::AudioOutput{std::nullopt, false};
         },
         mute},
        {"no audio state at all", [](World& w) { w.host->audio.reset(); }, mute},
        {"loud and console locked: only the first guard speaks",
         [](World& w) {
             w.host->audio = PlatformFlowRun::AudioOutput{0.5F, false};
             w.host->console = false;
         },
         mute},
        {"console locked", [](World& w) { w.host->console = false; },
         "refusing to run: this Mac's console session is locked, not the active one, or its "
         "state cannot be read"},
        {"release build",
         [](World& w) { w.host->bundle = std::string(BuildMetadata::releaseBundleId); },
         "only the DEV build runs this"},
        {"no real platform", [](World& w) { w.finalRead.reset(); },
         "no real platform (--local-platform is missing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w(rehearsalSession());
        c.setUp(w);
        const PlatformFlowReport report = w.run();
        EXPECT_EQ(report.errors, std::vector<std::string>{c.sentence});
        EXPECT_EQ(w.stageNames(report), std::vector<std::string>{"accessCode"});
        // No flow was run, so there is no final stage to name, although the report still lists the
        // access code screen.
        EXPECT_EQ(report.finalStage, "");
        EXPECT_TRUE(report.gameProcessGone);
        EXPECT_FALSE(report.passed);
        EXPECT_EQ(report.problems.front(), std::string("error: ") + c.sentence);
        // The code itself was never redeemed, so the guards come before the first call to the
        // platform.
        EXPECT_TRUE(w.platform->calls.empty()) << "nothing reached the platform";
        EXPECT_EQ(w.model->flow().stage(), S::accessCode);
        EXPECT_FALSE(w.model->stageObserver) << "the observers are removed";
    }
    // Muted at any volume, or at volume 0, the sound guard passes.
    for (const auto& audio : {PlatformFlowRun::AudioOutput{0.8F, true},
                              PlatformFlowRun::AudioOutput{std::nullopt, true}}) {
        World w(rehearsalSession());
        w.host->audio = audio;
        // Locked on purpose: the single error is then about the console, which shows that the
        // sound guard let the run go on to the next one.
        w.host->console = false;
        const auto report = w.run();
        EXPECT_EQ(report.errors.size(), 1u);
        EXPECT_NE(report.errors[0].find("console session"), std::string::npos);
    }
}

TEST(PlatformFlowRun, RefusedCodeEndsWithItsNoticeAndThreePictures) {
    World w(rehearsalSession());
    // The return type has to be written out. The body only throws, so it would be deduced as void,
    // and the lambda would not fit a function that returns SessionParameters.
    w.platform->onRedeem = []() -> SessionParameters { throw PlatformError::codeRejected(); };
    const PlatformFlowReport report = w.run();
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0], "the code was refused (notice: codeRejected)");
    ASSERT_EQ(report.stages.size(), 1u);
    EXPECT_EQ(report.stages[0].screenshots,
              (std::vector<std::string>{"01-accesscode.png", "02-accesscode-typed.png",
                                        "03-accesscode-refused.png"}));
    EXPECT_FALSE(report.passed);
}

TEST(PlatformFlowRun, PicturesThatCannotBeTakenOrStoredAreListedNotFailed) {
    {
        World w(rehearsalSession());
        w.platform->onRedeem = []() -> SessionParameters { throw PlatformError::codeRejected(); };
        w.host->pictures = false;
        const PlatformFlowReport report = w.run();
        // A skipped picture is listed by its stage name, with the capital letter that the file
        // names lose, and with the reason in brackets.
        EXPECT_EQ(
            report.skippedScreenshots,
            (std::vector<std::string>{"accessCode (no picture)", "accessCode-typed (no picture)",
                                      "accessCode-refused (no picture)"}));
        EXPECT_EQ(report.errors.size(), 1u) << "only the refusal itself";
    }
    {
        // The screenshot folder is a file: nothing can be written, and no number is used up.
        World w(rehearsalSession());
        w.platform->onRedeem = []() -> SessionParameters { throw PlatformError::codeRejected(); };
        // Takes the place of the folder that outputDirPath points to.
        std::ofstream(w.sandbox / "shots") << "not a folder";
        const PlatformFlowReport report = w.run();
        EXPECT_EQ(
            report.skippedScreenshots,
            (std::vector<std::string>{"accessCode (not written)", "accessCode-typed (not written)",
                                      "accessCode-refused (not written)"}));
        EXPECT_TRUE(report.stages[0].screenshots.empty());
    }
}

TEST(PlatformFlowRun, AStallOrAnUnexpectedScreenEndsTheRunWithItsSentence) {
    {
        // The send never answers: the sending stage is stuck once it lasts more than 180 s.
        World w(rehearsalSession());
        w.platform->onConsent = [] { return consented(rehearsalSession()); };
        w.platform->onRefresh = [] { return consented(rehearsalSession()); };
        w.effects->answerSend = false;
        const PlatformFlowReport report = w.run();
        EXPECT_EQ(report.errors,
                  std::vector<std::string>{"stuck in the sending stage (notice: none)"});
        const auto& sending = report.stages.back();
        EXPECT_EQ(sending.name, "sending");
        // Counted in virtual seconds; the limit must be passed and not just reached.
        EXPECT_GT(sending.seconds, 180.0);
        EXPECT_FALSE(report.passed);
    }
    {
        // A platform that does not count the recorded time leaves the flow on the summary.
        World w(rehearsalSession());
        auto uncounted = [] {
            SessionParameters s = consented(rehearsalSession());
            s.acceptedActiveMs.reset();
            return s;
        };
        w.platform->onConsent = uncounted;
        w.platform->onRefresh = uncounted;
        const PlatformFlowReport report = w.run();
        ASSERT_EQ(report.errors.size(), 1u);
        EXPECT_EQ(report.errors[0],
                  "reached the summary screen, which a clean run does not (notice: none, "
                  "delivery error: none)");
        EXPECT_EQ(report.recordingProbe, "none") << "nothing was sent, nothing probed";
    }
}

TEST(PlatformFlowRun, APlatformGoneBeforeTheStartOrAQuitEndsTheRunAtOnce) {
    {
        // The platform cannot confirm the start: the flow comes back to the ready screen with
        // its notice, and pressing Start again would only go round the same circle.
        World w(rehearsalSession());
        w.platform->onConsent = [] { return consented(rehearsalSession()); };
        // The redeem and the consent still answer, so the visit gets as far as the ready screen,
        // and only the refresh made on starting fails.
        w.platform->onRefresh = []() -> SessionParameters { throw PlatformError::offline(); };
        const PlatformFlowReport report = w.run();
        EXPECT_EQ(report.errors, std::vector<std::string>{
                                     "the flow came back to the ready screen (notice: offline)"});
        EXPECT_LT(report.wallSeconds, 60.0);
    }
    {
        // A quit while the recording runs: every wait ends, the report is still made.
        World w(rehearsalSession());
        w.platform->onConsent = [] { return consented(rehearsalSession()); };
        w.platform->onRefresh = [] { return consented(rehearsalSession()); };
        w.host->quitAt = 20.0;
        const PlatformFlowReport report = w.run();
        EXPECT_EQ(report.errors,
                  std::vector<std::string>{"the application was asked to quit during the run"});
        EXPECT_FALSE(report.passed);
        // A quit at 20 s may be noticed one short pause late, and the limit leaves a second for
        // that.
        EXPECT_LT(report.wallSeconds, 21.0) << "nothing waited after the quit";
    }
}

TEST(PlatformFlowRun, StuckLimitsPerStage) {
    EXPECT_EQ(PlatformFlowRun::stuckLimitSeconds(S::install), 180);
    EXPECT_EQ(PlatformFlowRun::stuckLimitSeconds(S::sending), 180);
    for (const S s : {S::starting, S::recording, S::stopping}) {
        EXPECT_EQ(PlatformFlowRun::stuckLimitSeconds(s), 240);
    }
    for (const S s : {S::accessCode, S::consent, S::briefing, S::notes, S::done}) {
        EXPECT_EQ(PlatformFlowRun::stuckLimitSeconds(s), 60);
    }
}

TEST(PlatformFlowRun, FinalReadFailureAndRefusedNotesAreRecorded) {
    World w(rehearsalSession());
    w.platform->onConsent = [] { return consented(rehearsalSession()); };
    w.platform->onRefresh = [] { return consented(rehearsalSession()); };
    // saveNotes then throws an offline error, so the run stops on the notes screen and takes a
    // picture of the refusal.
    w.feedback->refuse = true;
    const PlatformFlowReport report = w.run();
    ASSERT_EQ(report.errors.size(), 1u);
    // rfind from position 0 can match only at the very start, so this asks whether the sentence
    // begins with the text. What follows names the failure and is left open here.
    EXPECT_EQ(report.errors[0].rfind("the notes were not accepted (failure: ", 0), 0u)
        << report.errors[0];
    // The failure must be a named one, and "none" would mean that its reason was lost on the way.
    EXPECT_NE(report.errors[0], "the notes were not accepted (failure: none)");
    EXPECT_EQ(report.stages.back().name, "notes");
    EXPECT_EQ(
        report.stages.back().screenshots.back().find("notes-refused.png") != std::string::npos,
        true);

    World d(rehearsalSession());
    d.platform->onConsent = [] { return consented(rehearsalSession()); };
    d.platform->onRefresh = [] { return consented(rehearsalSession()); };
    // Only the refresh fails. facts() still answers with two unsent recordings, so one run yields
    // both sentences, in the order in which they were found.
    d.finalRead->throws = true;
    DeliveryFacts unsent = flow_test::receipt(false, false);
    unsent.unsentRecordings = 2;
    d.finalRead->facts_ = unsent;
    const PlatformFlowReport late = d.run();
    EXPECT_EQ(late.errors,
              (std::vector<std::string>{"the final read of the enrollment failed (offline)",
                                        "2 recording(s) still unsent"}));
    EXPECT_FALSE(late.finalReadSucceeded);
    EXPECT_TRUE(late.notesAccepted) << "the delivery facts are still read";
    EXPECT_EQ(late.finalStage, "done");
    EXPECT_EQ(d.model->flow().stage(), S::accessCode) << "doneDismissed is still sent";
}

TEST(PlatformFlowRun, ProbeOutputIsReadStrictly) {
    // A failed reading carries no tracks and a format duration of 0, so the last three fields are
    // empty or zero in those cases.
    struct Case {
        std::optional<std::string> output;
        std::string outcome;
        std::vector<std::string> kinds;
        std::vector<double> durations;
        double format;
    };
    // A missing or unreadable duration becomes 0 and a missing type becomes "?", while the track
    // stays in the list. The number must fill the whole text: " 2" with its leading space gives 0.
    // An empty stream list is still a valid reading, but no list at all, or an entry that is not
    // an object, fails the whole output.
    const std::vector<Case> cases = {
        {R"({"streams":[{"codec_type":"video","duration":"30.5"},{"codec_type":"audio"},
            {"duration":"x"}],"format":{"duration":"31"}})",
         "ffprobe",
         {"video", "audio", "?"},
         {30.5, 0, 0},
         31},
        {R"({"streams":[{"codec_type":"audio","duration":" 2"}]})", "ffprobe", {"audio"}, {0}, 0},
        {R"({"streams":[]})", "ffprobe", {}, {}, 0},
        {"{}", "ffprobe_failed", {}, {}, 0},
        {R"({"streams":[1]})", "ffprobe_failed", {}, {}, 0},
        {R"({"format":{"duration":"3"}})", "ffprobe_failed", {}, {}, 0},
        {"not json", "ffprobe_failed", {}, {}, 0},
        {std::nullopt, "ffprobe_failed", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.value_or("<none>"));
        const auto reading = PlatformFlowRun::readProbe(c.output);
        EXPECT_EQ(reading.outcome, c.outcome);
        std::vector<std::string> kinds;
        std::vector<double> durations;
        for (const auto& t : reading.tracks) {
            kinds.push_back(t.kind);
            durations.push_back(t.durationSeconds);
        }
        EXPECT_EQ(kinds, c.kinds);
        // Exact comparison is fine for these doubles: 30.5 and the whole numbers have exact binary
        // forms.
        EXPECT_EQ(durations, c.durations);
        EXPECT_EQ(reading.formatSeconds, c.format);
    }
}

TEST(PlatformFlowRun, WrittenReportHidesTheCodeAndAMissingFolderIsIgnored) {
    test::Sandbox sandbox;
    PlatformFlowReport report;
    // The code in small letters within a sentence, and in capitals in another field, so the
    // replacement has to ignore case and cover more than the errors.
    report.errors.push_back("the code abc123 was refused");
    report.gameName = "ABC123";
    PlatformFlowRun::write(report, sandbox / "report.json", "ABC123");
    std::ifstream in(sandbox / "report.json");
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ABC123"), std::string::npos);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
    EXPECT_NE(text.find("the code <code> was refused"), std::string::npos);

    // The folder is not created either: a report that cannot be stored is dropped without an
    // exception.
    EXPECT_NO_THROW(PlatformFlowRun::write(report, sandbox / "missing" / "report.json", "ABC123"));
    EXPECT_FALSE(std::filesystem::exists(sandbox / "missing"));
}

}  // namespace
}  // namespace tolvane::shell_test
