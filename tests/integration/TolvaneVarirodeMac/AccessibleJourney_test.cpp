#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SpawnVectors.hpp"

// A participant who uses only the keyboard and a screen reader, through the DEV executable's real
// window against the local platform: accessible_participant.py reads and works the window over
// the accessibility bus, as a screen reader does, and presses keys on the display with xdotool;
// what it met comes back as a report, and what the platform received is read here. It works the
// window with keys alone: Tab to a control, Return, Space, arrows and typed text. Needs an X
// display with a window manager and a session bus that can start the accessibility bus: run
// under scripts/rig.sh.

#if !defined(TOLVANE_DEV_APP_BIN) || !defined(TOLVANE_TESTGAME_ZIP) || \
    !defined(TOLVANE_ACCESSIBLE_PARTICIPANT)
#error "the tests' CMake file supplies the executable, the test game archive and the script"
#endif

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The case's limit in ctest (TIMEOUT in tests/CMakeLists.txt), and what fits in it: the script's
// waits all end within the time it is given, it then writes its report, and the window quits.
constexpr auto kCaseLimit = 600s;
constexpr auto kWalkTime = 420s;
constexpr auto kQuestionTime = 150s;
constexpr auto kReportTime = 45s;
constexpr auto kQuitTime = 60s;
static_assert(kWalkTime + kReportTime + kQuitTime < kCaseLimit - 60s);
// The question at launch: two launches, each with its question and its quit.
static_assert(2 * (kQuestionTime + kReportTime + kQuitTime) < kCaseLimit - 60s);

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& env, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const test::SpawnVectors vectors(program, arguments, env);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

class AccessibleJourney : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs an X display and a session bus (scripts/rig.sh)";
        if (std::system("/usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs python3-pyatspi (scripts/deps.sh)";
        fs::create_directories(sandbox_ / "data");
        const HttpResponse response = platform_.loadSelfTestScenario(TOLVANE_TESTGAME_ZIP);
        ASSERT_EQ(response.status, 200) << response.body;
    }

    void TearDown() override {
        if (app_ > 0) {
            kill(app_, SIGTERM);
            test::waitOrKill(app_, kQuitTime);
        }
        // The game the window opened runs from this test's data folder.
        const std::string root = fs::weakly_canonical(sandbox_ / "data").string() + "/";
        for (const auto& app : hostkit::runningApplications()) {
            if (app.bundlePath.rfind(root, 0) == 0) kill(app.pid, SIGTERM);
        }
    }

    // The window as a participant starts it: the real X window, with the accessibility bridge
    // on (a desktop with a screen reader running asks for it through the bus; nothing runs one
    // here).
    void startWindow() {
        const std::string port = std::to_string(platform_.port());
        app_ = spawn(TOLVANE_DEV_APP_BIN,
                     {"--local-platform=" + port, "--dev-test-mode", "--storage-port=" + port},
                     {{"QT_QPA_PLATFORM", "xcb"},
                      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                      {"LANGUAGE", "en"},
                      // The guide's media plugins leave allocations behind at exit where no
                      // suppression can name them; leaks are the in-process tests' business.
                      {"ASAN_OPTIONS", "detect_leaks=0"},
                      {"XDG_DATA_HOME", (sandbox_ / "data").string()}},
                     sandbox_ / "app.log");
        ASSERT_GT(app_, 0);
    }

    // Quits the window as the desktop does, and waits for it to go.
    void quitWindow() {
        if (app_ <= 0) return;
        kill(app_, SIGTERM);
        test::waitOrKill(app_, kQuitTime);
        app_ = -1;
    }

    // Runs the participant to the receipt (or to where it stops) and gives its report.
    // `otherCodeOn` names the screen where it tries "Use another code" and then enters the
    // code again.
    json walk(const std::string& code, const std::string& otherCodeOn = {}) {
        std::vector<std::string> arguments = {"--code", code};
        if (!otherCodeOn.empty()) {
            arguments.push_back("--other-code-on");
            arguments.push_back(otherCodeOn);
        }
        return participant(arguments, kWalkTime);
    }

    // Runs the script, which ends each of its waits within `seconds`, and gives its report;
    // where it wrote none, a report that says why.
    json participant(const std::vector<std::string>& mode, std::chrono::seconds seconds) {
        const fs::path reportFile = sandbox_ / "participant.json";
        std::vector<std::string> arguments = {TOLVANE_ACCESSIBLE_PARTICIPANT,
                                              "--pid",
                                              std::to_string(app_),
                                              "--report",
                                              reportFile.string(),
                                              "--seconds",
                                              std::to_string(seconds.count())};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        std::error_code removed;
        fs::remove(reportFile, removed);
        const pid_t script = spawn("/usr/bin/python3", arguments, {}, sandbox_ / "participant.log");
        if (script <= 0)
            return json{{"finished", false}, {"failedStep", "the script did not start"}};
        // Its own deadline ends it with a report; this bound only keeps a wedged bus or tool
        // from holding the case past its limit.
        const auto status = test::waitOrKill(script, seconds + kReportTime);
        std::error_code error;
        if (!fs::exists(reportFile, error)) {
            return json{{"finished", false},
                        {"failedStep", "the script wrote no report (exit " +
                                           std::to_string(test::exitCode(status)) + ", within " +
                                           std::to_string((seconds + kReportTime).count()) +
                                           " s): see its log"}};
        }
        return json::parse(test::Sandbox::read(reportFile), nullptr, false);
    }

    std::string logs() const {
        std::string text = "participant: ";
        std::error_code error;
        if (fs::exists(sandbox_ / "participant.log", error)) {
            // Its trace: the end says where it was.
            const std::string log = test::Sandbox::read(sandbox_ / "participant.log");
            text += log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        text += "\nwindow: ";
        if (fs::exists(sandbox_ / "app.log", error)) {
            const std::string log = test::Sandbox::read(sandbox_ / "app.log");
            text += log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        return text;
    }

    test::Sandbox sandbox_;
    test::LocalPlatformProcess platform_;
    pid_t app_ = -1;
};

// Where each screen opens the focus: the first control in reading order that takes input, else
// the screen's main button; never a button that goes back or gives up (the recording screen's
// is Stop: Pause reads Keep paused or Resume as the game comes and goes in front). As the
// participant reads it over the bus: the role and the name.
const std::map<std::string, std::string>& firstFocusByScreen() {
    static const std::map<std::string, std::string> table = {
        {"access code", "text 'Access code'"},
        {"consent", "check box 'I agree that the game window is recorded.'"},
        {"briefing", "push button 'Continue'"},
        {"guide intro", "push button 'Watch the video'"},
        {"guide check", "check box 'I will speak loudly and clearly.'"},
        {"install", "push button 'Install'"},
        {"open the game", "push button 'Open the game'"},
        {"game picker", "list 'Running applications'"},
        {"ready", "push button 'Start recording'"},
        {"recording", "push button 'Stop'"},
        {"notes", "radio button '1'"},
        {"questionnaire", "radio button '1'"},
        {"receipt", "push button 'Done'"},
    };
    return table;
}

// Where Tab to Back and Return lead from each screen that has Back.
const std::map<std::string, std::string>& backLeadsTo() {
    static const std::map<std::string, std::string> table = {
        {"consent", "access code"},       {"briefing", "access code"},
        {"guide intro", "access code"},   {"guide check", "guide intro"},
        {"install", "briefing"},          {"open the game", "briefing"},
        {"game picker", "open the game"}, {"ready", "open the game"},
    };
    return table;
}

// What every participation shows by keys alone: each screen it reached opened with the focus
// where the table says; so did each screen that opened after the participant moved the focus
// with Tab on the screen before (`afterTab`), soon enough, and Space there did what the control
// does; Back on each screen that has it went back; Return on the focused Stop asked the stop
// question, and Tab and Space answered it; and the walk reached the receipt.
void expectKeyboardWalk(const json& report, const std::vector<std::string>& screens,
                        const std::vector<std::string>& afterTab) {
    EXPECT_TRUE(report.value("finished", false))
        << report.value("failedStep", std::string("no report"));
    const json firstFocus = report.value("firstFocus", json::object());
    for (const std::string& screen : screens) {
        SCOPED_TRACE(screen);
        if (!firstFocus.contains(screen)) {
            ADD_FAILURE() << "the walk never reached it";
            continue;
        }
        const auto expected = firstFocusByScreen().find(screen);
        ASSERT_NE(expected, firstFocusByScreen().end());
        EXPECT_EQ(firstFocus[screen].get<std::string>(), expected->second)
            << "the focus where the screen opens";
    }
    const json focusAfterTab = report.value("focusAfterTab", json::object());
    for (const std::string& entry : afterTab) {
        // "screen" after a Tab on the screen before, or "screen, Tab on ..." as well.
        const std::string screen = entry.substr(0, entry.find(','));
        SCOPED_TRACE(entry + ", after a Tab on the screen before");
        if (!focusAfterTab.contains(entry)) {
            ADD_FAILURE() << "the walk never reached it after a Tab";
            continue;
        }
        const json& seen = focusAfterTab[entry];
        // The script polls for the focus up to its bound (FOCUS_SECONDS) from the moment the
        // screen shows, and gives the time it took.
        const double seconds = seen.value("seconds", -1.0);
        ::testing::Test::RecordProperty("focusAfterTab " + entry, std::to_string(seconds));
        std::cout << entry << ", focus after a Tab: " << seen.value("focus", std::string())
                  << " after " << seconds << " s\n";
        EXPECT_EQ(seen.value("focus", std::string()), firstFocusByScreen().at(screen))
            << "the focus " << seconds << " s after the screen showed";
        EXPECT_TRUE(seen.value("spaceActs", false)) << "Space on the control the screen starts on";
    }
    const json back = report.value("back", json::object());
    for (const auto& [screen, to] : backLeadsTo()) {
        if (std::find(screens.begin(), screens.end(), screen) == screens.end()) continue;
        SCOPED_TRACE(screen);
        if (!back.contains(screen)) {
            ADD_FAILURE() << "Back was not tried there";
            continue;
        }
        EXPECT_EQ(back[screen].value("to", std::string()), to) << "Tab to Back, then Return";
    }
    EXPECT_EQ(report.value("stopReturnOpensQuestion", false), true)
        << "Return on the focused Stop did not ask the stop question";
    EXPECT_EQ(report.value("stopQuestionFocus", std::string()), "push button 'Keep recording'");
    EXPECT_EQ(report.value("stopQuestionActiveWindow", std::string())
                  .rfind("Stop the recording early?", 0),
              0u)
        << "the stop question is not the display's active window";
    EXPECT_EQ(report.value("stopQuestionTabMoves", false), true)
        << "Tab did not move the stop question's focus to Stop recording";
}

TEST_F(AccessibleJourney, KeyboardAndScreenReaderAloneAnswerTheWholeQuestionnaire) {
    startWindow();
    const json report = walk("QSTN42", "questionnaire");
    ASSERT_TRUE(report.is_object()) << logs();
    SCOPED_TRACE(report.dump(1));
    SCOPED_TRACE(logs());
    expectKeyboardWalk(report,
                       {"access code", "consent", "briefing", "install", "open the game", "ready",
                        "recording", "notes", "questionnaire", "receipt"},
                       {"open the game"});
    // "Use another code" on the questionnaire leaves it for the access code and sends nothing;
    // the code entered again brings the questionnaire back.
    EXPECT_EQ(report.value("otherCode", std::string()), "access code");

    // The stop question is read as a screen reader meets it: its texts, then its answers.
    const std::vector<std::string> alert =
        report.value("stopAlertChildren", std::vector<std::string>{});
    const auto firstButton = std::find(alert.begin(), alert.end(), "panel");
    const auto lastText = std::find(alert.rbegin(), alert.rend(), "label");
    ASSERT_NE(firstButton, alert.end());
    ASSERT_NE(lastText, alert.rend());
    EXPECT_GT(firstButton - alert.begin(), alert.rend() - lastText - 1)
        << "the question's text comes after its buttons";

    // Return in the comment adds a line there, and sends nothing.
    EXPECT_EQ(report.value("notesReturnAddsLine", false), true);
    // Every Tab stop on the long forms says what it is: the scroll area around them is no stop.
    EXPECT_EQ(report.value("notesUnnamedStops", json::array()), json::array());
    EXPECT_EQ(report.value("questionnaireUnnamedStops", json::array()), json::array());

    // The closed list reads its entry over the bus, before it was ever opened and after a choice.
    EXPECT_EQ(report.value("closedListBefore", json()), std::string("Choose…"));
    EXPECT_EQ(report.value("stillOnQuestionnaireAfterChoice", false), true)
        << "Return in the open list sent the questionnaire";
    EXPECT_EQ(report.value("closedListAfter", json()), std::string("Computer"));

    // What the platform received: the notes once, the questionnaire once with all four answers,
    // the hours among them although assistive technology set them rather than keys typed them.
    EXPECT_EQ(platform_.requestsTo("/api/app/v1/ratings").size(), 1u);
    const auto sent = platform_.requestsTo("/api/app/v1/questionnaire-answers");
    ASSERT_EQ(sent.size(), 1u) << logs();
    const json body = json::parse(sent[0].body, nullptr, false);
    std::map<std::string, json> answers;
    for (const auto& answer : body.value("answers", json::array())) {
        answers[answer.value("questionId", std::string())] = answer.value("value", json());
    }
    const std::map<std::string, json> expected = {
        {"overall", 4}, {"hours", 12}, {"platform", "pc"}, {"remarks", "Fine."}};
    EXPECT_EQ(answers, expected) << sent[0].body;
}

TEST_F(AccessibleJourney, KeyboardAloneSendsTheNotes) {
    startWindow();
    const json report = walk("SESS10", "notes");
    ASSERT_TRUE(report.is_object()) << logs();
    SCOPED_TRACE(report.dump(1));
    SCOPED_TRACE(logs());
    expectKeyboardWalk(report,
                       {"access code", "consent", "briefing", "install", "open the game", "ready",
                        "recording", "notes", "receipt"},
                       {"open the game"});
    // "Use another code" leaves the notes for the access code and sends nothing; the code
    // entered again brings the notes back, and they go once.
    EXPECT_EQ(report.value("otherCode", std::string()), "access code");
    EXPECT_EQ(report.value("notesReturnAddsLine", false), true);
    const auto sent = platform_.requestsTo("/api/app/v1/ratings");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("The harbour level felt long."), std::string::npos) << sent[0].body;
    EXPECT_TRUE(platform_.requestsTo("/api/app/v1/questionnaire-answers").empty());
}

TEST_F(AccessibleJourney, KeyboardAloneTakesTheOnboarding) {
    startWindow();
    const json report = walk("0NB0RD");
    ASSERT_TRUE(report.is_object()) << logs();
    SCOPED_TRACE(report.dump(1));
    SCOPED_TRACE(logs());
    expectKeyboardWalk(report,
                       {"access code", "consent", "guide intro", "guide check", "install",
                        "open the game", "ready", "recording", "receipt"},
                       {"guide check", "guide check, Tab on the video", "open the game"});
}

// An unfinished recording two days old, left in this test's data folder as an earlier run
// leaves one that was killed: the window offers at launch to discard it.
class EarlierRecording : public AccessibleJourney {
protected:
    void SetUp() override {
        AccessibleJourney::SetUp();
        if (IsSkipped()) return;
        const RecordingStore store(
            MacPaths(std::string(BuildMetadata::devBundleId), sandbox_ / "data").sessions());
        clip_ = store.newClip(UUID::random());
        const std::int64_t twoDaysAgo =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch() - 48h)
                .count();
        SessionManifest manifest(clip_.sessionId, "p-earlier", twoDaysAgo, "recording",
                                 std::nullopt, 60'000, 0,
                                 std::string(RecordingStore::recordingName), 4096, "1.0.0");
        manifest.recordingContextId = "ctx-earlier";
        manifest.updatedAtUnixMs = twoDaysAgo;
        store.writeManifest(manifest, clip_.directory);
        std::ofstream(clip_.recordingURL, std::ios::binary) << std::string(4096, '\0');
    }

    // The question as the participant met it at launch: the window manager's active window,
    // named, over the main window, with the focus on Keep; a letter typed at once reached it
    // and not the access code behind it.
    void expectQuestionInFront(const json& report) {
        EXPECT_EQ(report.value("questionName", std::string()), "Discard earlier recordings?");
        EXPECT_EQ(report.value("activeIsRecorder", false), true) << "another window is active";
        EXPECT_EQ(report.value("activeIsQuestion", false), true)
            << "the question is not the active window";
        EXPECT_EQ(report.value("questionCentreInMain", false), true)
            << "the question is not over the main window";
        EXPECT_EQ(report.value("questionFocus", std::string()), "push button 'Keep'");
        EXPECT_EQ(report.value("codeFieldText", std::string("none")), "")
            << "the letter went to the access code";
        EXPECT_EQ(report.value("questionAnswered", false), true);
    }

    RecordingStore::NewClip clip_;
};

TEST_F(EarlierRecording, TheQuestionAtLaunchTakesTheKeysEscapeKeepsTabAndSpaceDiscard) {
    startWindow();
    const json kept = participant({"--discard", "keep"}, kQuestionTime);
    ASSERT_TRUE(kept.is_object()) << logs();
    {
        SCOPED_TRACE(kept.dump(1));
        EXPECT_TRUE(kept.value("finished", false)) << kept.value("failedStep", std::string());
        expectQuestionInFront(kept);
    }
    // Escape kept the recording as it was.
    quitWindow();
    EXPECT_TRUE(fs::exists(clip_.recordingURL));
    EXPECT_FALSE(fs::exists(clip_.directory / "delivery.json"));

    // The next launch asks again: Tab to Discard, Space discards it.
    startWindow();
    const json discarded = participant({"--discard", "discard"}, kQuestionTime);
    ASSERT_TRUE(discarded.is_object()) << logs();
    SCOPED_TRACE(discarded.dump(1));
    EXPECT_TRUE(discarded.value("finished", false)) << discarded.value("failedStep", std::string());
    expectQuestionInFront(discarded);
    // Tab moved the focus from Keep to Discard.
    EXPECT_EQ(discarded.value("focusAfterTab", std::string()), "push button 'Discard'");
    // Only the video goes; the folder and its records stay, the record saying why.
    const bool answered = discarded.value("questionAnswered", false);
    EXPECT_TRUE(
        test::eventually([&] { return !fs::exists(clip_.recordingURL); }, answered ? 60s : 0s))
        << logs();
    EXPECT_TRUE(fs::exists(clip_.directory / "session.json"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(clip_.directory / "delivery.json"); },
                                 answered ? 60s : 0s));
    const json record =
        json::parse(test::Sandbox::read(clip_.directory / "delivery.json"), nullptr, false);
    EXPECT_EQ(record.value("discarded", false), true) << record.dump();
    EXPECT_EQ(record.value("discardReason", std::string()), "interrupted") << record.dump();
}

}  // namespace
}  // namespace tolvane
