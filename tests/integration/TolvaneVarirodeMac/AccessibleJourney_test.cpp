#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SpawnVectors.hpp"

// A participant who uses only the keyboard and a screen reader, through the DEV executable's real
// window against the local platform: accessible_participant.py reads and works the window over
// the accessibility bus, as a screen reader does, and presses keys on the display with xdotool;
// what it met comes back as a report, and what the platform received is read here. Needs an X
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
            test::waitOrKill(app_, 60s);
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

    // Runs the participant to the receipt (or to where it stops) and gives its report.
    json walk(const std::string& code) {
        const fs::path reportFile = sandbox_ / "participant.json";
        const pid_t script = spawn("/usr/bin/python3",
                                   {TOLVANE_ACCESSIBLE_PARTICIPANT, "--pid", std::to_string(app_),
                                    "--code", code, "--report", reportFile.string()},
                                   {}, sandbox_ / "participant.log");
        if (script <= 0) return json::object();
        // Each of its steps has a bound of its own; this one only keeps a wedged bus from
        // holding the suite.
        test::waitOrKill(script, 540s);
        std::error_code error;
        if (!fs::exists(reportFile, error)) return json::object();
        return json::parse(test::Sandbox::read(reportFile), nullptr, false);
    }

    std::string logs() const {
        std::string text = "participant: ";
        std::error_code error;
        if (fs::exists(sandbox_ / "participant.log", error))
            text += test::Sandbox::read(sandbox_ / "participant.log").substr(0, 3000);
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

TEST_F(AccessibleJourney, KeyboardAndScreenReaderAloneAnswerTheWholeQuestionnaire) {
    startWindow();
    const json report = walk("QSTN42");
    ASSERT_TRUE(report.is_object()) << logs();
    SCOPED_TRACE(report.dump(1));
    EXPECT_TRUE(report.value("finished", false))
        << report.value("failedStep", std::string("no report")) << "\n"
        << logs();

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

}  // namespace
}  // namespace tolvane
