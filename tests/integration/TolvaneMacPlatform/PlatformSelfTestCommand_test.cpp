/*
 * Starts the built DEV and release executables as child processes and judges them by exit status,
 * standard output and what they leave on disk. A typical case loads a scenario into a local
 * platform, hands an access code to runProgram as standard input, and parses the one-line JSON
 * report. The platform and a synthetic movie are shared by the suite, so faults and holds must be
 * lifted after the run that needed them. Runs that may launch the game hold a GameTurn. For the
 * self-test, exit status 0 is a passed run, 1 a failed one and 2 refused options.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTestReport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SpawnVectors.hpp"

// The DEV executable's headless platform self-test, run as a participant's
// journey over real sockets against the local platform serving the test game.

#if !defined(TOLVANE_DEV_APP_BIN) || !defined(TOLVANE_TESTGAME_ZIP)
#error "the application's CMake file supplies the executables and the test game archive"
#endif

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Step = PlatformSelfTestReport::Step;

// A run that could not be started looks like one that was killed: runProgram then returns this
// default, with status -1 and no output.
struct Exit {
    int status = -1;  // exit code, or -1 when killed or timed out
    std::string out;
};

// Runs `binary` with `arguments`, `input` on its standard input and `env`
// added to the environment; kills it after `limit`. `whileRunning` is called
// with the child's id once its input is written.
Exit runProgram(const std::string& binary, const std::vector<std::string>& arguments,
                const std::string& input, const std::map<std::string, std::string>& env,
                std::chrono::seconds limit = std::chrono::seconds(150),
                const std::function<void(pid_t)>& whileRunning = {}) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while dup2 clears the flag on
    // the two copies it makes there. If the child inherited in[1], it would hold its own standard
    // input open and not see the end of it.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const test::SpawnVectors vectors(binary, arguments, env);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, binary.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends as well: while out[1] is open here, read would not
    // report end of file after the child has gone.
    close(out[1]);
    close(in[0]);
    if (spawned != 0) {
        close(out[0]);
        close(in[1]);
        return {};
    }
    (void)!write(in[1], input.data(), input.size());
    // Ends the child's standard input after the few bytes the tests send, which fit the pipe
    // without waiting for a reader.
    close(in[1]);
    // The callback runs on this thread before the output is read and before the clock for limit
    // starts, so a callback that waits 60 s does not shorten the run's time.
    if (whileRunning) whileRunning(pid);

    Exit result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the time left is worked out anew,
        // so interruptions do not push the deadline back.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        // Zero bytes means the last writer has closed the pipe. An error ends the reading too;
        // what was read so far is kept.
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // Its output closed or the limit passed: it has 10 s more to end.
    const std::optional<int> status = test::waitOrKill(pid, std::chrono::seconds(10));
    // Without a status the -1 from Exit stays, which the tests' comparisons with 0, 1 or 2 reject.
    if (status) result.status = test::exitCode(status);
    return result;
}

// The launcher refuses a second copy of the test game while one runs, and
// ctest runs these cases side by side: runs that may launch it take turns.
class GameTurn final {
public:
    GameTurn() {
        const fs::path file = fs::temp_directory_path() / "tolvane-selftest-game-launch.lock";
        // flock works across processes, which is what cases run side by side by ctest are. The
        // descriptor is close-on-exec because the lock belongs to the open file: a child that
        // inherited it could keep the lock after this object has gone. The file itself is left in
        // place, so the next run locks the same one.
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        // The run before this one released its game, which may still be on its way out: wait
        // until no copy of it runs any more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (anyGameRunning() && std::chrono::steady_clock::now() < deadline) usleep(20'000);
    }
    ~GameTurn() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    GameTurn(const GameTurn&) = delete;
    GameTurn& operator=(const GameTurn&) = delete;

    // A running copy of the published test game, by the bundle identifier the launcher checks.
    static bool anyGameRunning() {
        for (const hostkit::RunningApplication& app : hostkit::runningApplications()) {
            if (app.bundleIdentifier == std::optional<std::string>(TOLVANE_TESTGAME_BUNDLE_ID)) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
};

// Waits until the process blocks SIGTERM (its `main` has begun, so the
// signal stays pending for its loop instead of killing it), then sends it.
void terminateOnceBlocked(pid_t pid) {
    // Waiting stops after 30 s, but the signal goes out even then, so a child that never blocks it
    // is not left running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened anew each round, since a stream already read to its end would not show a later
        // state.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool blocked = false;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                // The mask is hexadecimal with signal n at bit n - 1. SIGTERM is 15 on Linux, so
                // bit 14 is tested: a mask of 4000 means blocked. substr(7) cuts off the label,
                // and stoull skips the white space after it.
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                blocked = (mask & (1ull << (SIGTERM - 1))) != 0;
            }
        }
        if (blocked) break;
        usleep(5'000);
    }
    kill(pid, SIGTERM);
}

const char* devApp = TOLVANE_DEV_APP_BIN;
const char* releaseApp = TOLVANE_RELEASE_APP_BIN;
const std::string testGameBundleId = TOLVANE_TESTGAME_BUNDLE_ID;

// One local platform and one synthetic movie for the whole suite; each test
// loads the self-test scenario afresh, since a participation submits once.
class PlatformSelfTestCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new Shared;
        const fs::path movie = shared_->sandbox / "movie.mp4";
        // Two seconds of video with the microphone and game tracks, as a
        // finished recording holds them.
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
            "testsrc=size=320x240:rate=30:duration=2 "
            "-f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=880:duration=2 "
            "-map 0:v -map 1:a -map 2:a -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
            movie.string() + "'";
        // The path is set only when ffmpeg succeeded. SetUp asserts on it, so without ffmpeg each
        // test fails with a plain message instead of dereferencing an empty optional.
        if (std::system(command.c_str()) == 0) shared_->movie = movie;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(shared_->movie) << "ffmpeg could not make the synthetic movie";
        // The game store and the synthetic folder live in this test's sandbox.
        env_ = {{"XDG_DATA_HOME", (sandbox_ / "data").string()},
                {"TMPDIR", (sandbox_ / "tmp").string()}};
        // Both folders have to exist before the run: the child is pointed at them through its
        // environment, and expectNothingLeft iterates them, which throws for a folder that is not
        // there.
        fs::create_directories(sandbox_ / "data");
        fs::create_directories(sandbox_ / "tmp");
    }

    test::LocalPlatformProcess& platform() { return *shared_->platform; }
    std::string base() { return platform().baseURL(); }

    // Publishes the test game and loads the three scenario codes.
    JSONValue loadScenario() { return loadScenario(platform()); }
    JSONValue loadScenario(const test::LocalPlatformProcess& server) {
        // The reply is the tests' source for expected values: codes holds an access code for each
        // scenario name, and bytes and unpackedBytes give the sizes of the published game.
        const HttpResponse response = server.loadSelfTestScenario(TOLVANE_TESTGAME_ZIP);
        EXPECT_EQ(response.status, 200) << response.body;
        return JSONValue::parse(response.body);
    }

    // POST of a JSON body to one of the platform's control endpoints.
    std::string control(const std::string& path, const std::string& body,
                        const std::string& server = {}, const std::string& method = "POST") {
        HttpRequest request;
        request.method = method;
        request.url = (server.empty() ? base() : server) + path;
        request.body = body;
        request.headers = {{"Content-Type", "application/json"}};
        request.totalTimeout = std::chrono::seconds(10);
        const HttpResponse response = shared_->http->perform(request);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return response.body;
    }

    std::vector<std::string> fullRun() {
        const std::string port = std::to_string(platform().port());
        // The whole option list, without the access code: that goes through standard input. The
        // platform serves as storage too, so its port is given twice, in the base URL and as the
        // storage port.
        return {"--selftest-platform",
                "--base-url",
                base(),
                "--code-stdin",
                "--dev-test-mode",
                "--storage-port",
                port,
                "--upload-synthetic",
                shared_->movie->string(),
                "--notes",
                "--questionnaire",
                "--launch"};
    }

    Exit selfTest(const std::vector<std::string>& arguments, const std::string& code) {
        // Held until runProgram has returned, so the turn covers the whole life of the child.
        // Tests that call runProgram directly for a run that may launch the game take their own
        // turn.
        const GameTurn turn;
        return runProgram(devApp, arguments, code + "\n", env_);
    }

    static PlatformSelfTestReport report(const Exit& exit) {
        EXPECT_FALSE(exit.out.empty());
        EXPECT_EQ(exit.out.back(), '\n');
        // The first newline being the last character proves there is one line; log text on a line
        // before or after the report would fail here.
        EXPECT_EQ(exit.out.find('\n'), exit.out.size() - 1) << "exactly one line: " << exit.out;
        return PlatformSelfTestReport::fromJSON(JSONValue::parse(exit.out));
    }

    static std::vector<std::string> names(const PlatformSelfTestReport& report) {
        std::vector<std::string> out;
        for (const auto& step : report.steps) out.push_back(step.name);
        return out;
    }

    // Returns a reference into report, so the report must outlive it: store the parsed report in a
    // variable first. A name that is not there records a failure and yields a static empty step,
    // so the test goes on with a valid reference.
    static const Step& named(const PlatformSelfTestReport& report, const std::string& name) {
        for (const auto& step : report.steps) {
            if (step.name == name) return step;
        }
        static const Step none;
        ADD_FAILURE() << "no step " << name;
        return none;
    }

    // Processes whose executable lies (or lay) in this test's data folder.
    std::vector<pid_t> gameProcesses() {
        std::vector<pid_t> found;
        const std::string data = (sandbox_ / "data").string();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Reading the link fails for processes that end meanwhile or may not be inspected; the
            // error code form lets the loop skip those. Linux adds a suffix to the target of a
            // deleted executable, so comparing the start of the path still finds a game whose copy
            // is gone.
            const auto exe = fs::read_symlink(entry.path() / "exe", error);
            if (!error && exe.string().rfind(data, 0) == 0) found.push_back(std::stoi(name));
        }
        return found;
    }

    // No game process, game copy or synthetic folder survives a run.
    void expectNothingLeft() {
        // The game may need a moment to end after its release, hence up to 10 s of polling. Files
        // are checked after that: the copy by its .app extension at any depth, the synthetic
        // folder by its name prefix directly under tmp.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!gameProcesses().empty() && std::chrono::steady_clock::now() < deadline)
            usleep(20'000);
        EXPECT_TRUE(gameProcesses().empty()) << "the game still runs after its release";
        for (const auto& entry : fs::recursive_directory_iterator(sandbox_ / "data")) {
            EXPECT_NE(entry.path().extension(), ".app") << "game copy left at " << entry.path();
        }
        for (const auto& entry : fs::directory_iterator(sandbox_ / "tmp")) {
            EXPECT_NE(entry.path().filename().string().rfind("tolvane-selftest-", 0), 0u)
                << "synthetic folder left at " << entry.path();
        }
    }

    // Members are destroyed in reverse order, so the platform process object goes before the
    // sandbox folder.
    struct Shared {
        test::Sandbox sandbox;
        std::unique_ptr<test::LocalPlatformProcess> platform =
            std::make_unique<test::LocalPlatformProcess>();
        std::shared_ptr<HttpSession> http = HttpSession::make();
        std::optional<fs::path> movie;
    };
    static Shared* shared_;

    test::Sandbox sandbox_;
    std::map<std::string, std::string> env_;
};

PlatformSelfTestCommand::Shared* PlatformSelfTestCommand::shared_ = nullptr;

TEST_F(PlatformSelfTestCommand, EveryScenarioCodeWalksTheWholeJourney) {
    struct Row {
        std::string scenario;
        bool onboarding;
        bool notesOwed;
        bool questionnaireOwed;
    };
    const std::vector<Row> rows = {
        {"onboarding", true, false, false},
        {"session", false, true, false},
        {"questionnaire", false, true, true},
    };
    // The list is the same for the three codes: notes and questionnaire steps that a participation
    // does not owe still appear in the report, with owed set to false among their facts.
    const std::vector<std::string> order = {"redeem",        "consent", "install",   "installed",
                                            "register",      "send",    "canonical", "notes",
                                            "questionnaire", "receipt", "launch",    "release"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        const JSONValue loaded = loadScenario();
        const std::string code = JSONValue::optString((*loaded["codes"])[row.scenario]);
        const Exit exit = selfTest(fullRun(), code);
        ASSERT_EQ(exit.status, 0) << exit.out;
        const PlatformSelfTestReport result = report(exit);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(names(result), order);
        for (const auto& step : result.steps) {
            EXPECT_TRUE(step.ok) << step.name << " " << step.error.value_or("");
            EXPECT_FALSE(step.error) << step.name;
            EXPECT_GE(step.ms, 0) << step.name;
        }
        // Compared as a whole map, so a fact too many fails like a wrong one. Onboarding asks for
        // 30 s, the other two for 60 s.
        EXPECT_EQ(named(result, "redeem").facts,
                  (std::map<std::string, std::string>{
                      {"readiness", "needsConsent"},
                      {"onboarding", row.onboarding ? "true" : "false"},
                      {"requiredSeconds", row.onboarding ? "30" : "60"}}));
        EXPECT_EQ(
            named(result, "consent").facts,
            (std::map<std::string, std::string>{{"documents", "terms,privacy"},
                                                {"checkboxes", "record_screen,record_microphone"},
                                                {"readiness", "ready"}}));
        // The sizes are compared with what the platform said on loading, so the test game can be
        // rebuilt without touching this test. Facts are text, so the numbers are turned into
        // strings first.
        const auto& install = named(result, "install").facts;
        EXPECT_EQ(install.at("bytes"), std::to_string(loaded["bytes"]->optInt64()));
        EXPECT_EQ(install.at("unpackedBytes"), std::to_string(loaded["unpackedBytes"]->optInt64()));
        EXPECT_EQ(install.at("copyOnDisk"), "true");
        EXPECT_EQ(install.at("retries"), "0");
        EXPECT_EQ(named(result, "installed").facts.at("serverState"), "installed");
        const auto& registered = named(result, "register").facts;
        EXPECT_EQ(registered.at("manifestStatus"), "completed");
        EXPECT_EQ(registered.at("audioTracks"), "2");
        EXPECT_EQ(registered.at("testMode"), "true");
        EXPECT_EQ(named(result, "send").facts.at("uploaded"), "1");
        const auto& canonical = named(result, "canonical").facts;
        EXPECT_EQ(canonical.at("uploads").find(":uploaded") != std::string::npos, true)
            << canonical.at("uploads");
        EXPECT_EQ(canonical.at("mediaDeleted"), "true");
        EXPECT_EQ(canonical.at("manifestKept"), "true");
        EXPECT_EQ(canonical.at("kind"), row.onboarding ? "onboarding" : "varirode");
        EXPECT_EQ(named(result, "notes").facts.at("owed"), row.notesOwed ? "true" : "false");
        EXPECT_EQ(named(result, "questionnaire").facts.at("owed"),
                  row.questionnaireOwed ? "true" : "false");
        EXPECT_EQ(named(result, "receipt").facts.at("delivered"), "true");
        EXPECT_EQ(named(result, "launch").facts,
                  (std::map<std::string, std::string>{{"pidKnown", "true"},
                                                      {"bundleId", testGameBundleId}}));
        EXPECT_EQ(named(result, "release").facts.at("copyRemoved"), "true");
        // Checked inside the loop, because the rows share one sandbox and a leftover would
        // otherwise be blamed on a later row.
        expectNothingLeft();
    }
}

TEST_F(PlatformSelfTestCommand, StepsThatDependOnEachOtherAreLeftOut) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;  // beyond the base URL and the code
        std::string participationPatch;  // applied to the session's participation, when not empty
        std::string fault;               // scripted for the run, when not empty
        int status;
        std::vector<std::string> steps;
        std::map<std::string, std::string> errors;  // step -> error token
    };
    const std::string port = std::to_string(platform().port());
    const std::string movie = shared_->movie->string();
    const std::vector<Row> rows = {
        // A skipped install sends without installing (the game is on this
        // machine already): no installed, launch or release record.
        {"skip install",
         {"--dev-test-mode", "--upload-synthetic", movie, "--skip-install", "--launch"},
         R"({"participationId":"p-selftest-session","view":{"state":"installed"}})",
         "",
         0,
         {"redeem", "consent", "install", "register", "send", "canonical"},
         {}},
        // Without a synthetic upload no feedback step runs, whatever was asked.
        {"no synthetic upload",
         {"--notes", "--questionnaire", "--launch"},
         "",
         "",
         0,
         {"redeem", "consent", "install", "installed", "launch", "release"},
         {}},
        {"no build offered",
         {"--upload-synthetic", movie, "--notes"},
         R"({"participationId":"p-selftest-session","view":{"install":null}})",
         "",
         1,
         {"redeem", "consent", "install"},
         {{"install", "not_ready_noBuild"}}},
        // The platform refuses the installed report: the copy is still released.
        {"installed refused",
         {"--upload-synthetic", movie, "--notes", "--launch"},
         "",
         R"({"path":"/api/app/v1/installed","status":503,"times":-1,"body":{"success":false,"code":"unavailable"}})",
         1,
         {"redeem", "consent", "install", "installed", "release"},
         {{"installed", "platform_unavailable"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const JSONValue loaded = loadScenario();
        // Patch and fault come after loading, which sets up the participation they apply to, and
        // before the run that has to meet them.
        if (!row.participationPatch.empty())
            control("/_control/session/participation", row.participationPatch);
        if (!row.fault.empty()) platform().addFault(row.fault);
        // The storage port lets the client take the platform's plain-HTTP links.
        std::vector<std::string> arguments = {"--selftest-platform", "--base-url",     base(),
                                              "--code-stdin",        "--storage-port", port};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const Exit exit = selfTest(arguments, JSONValue::optString((*loaded["codes"])["session"]));
        // The platform outlives this row, so the fault is lifted before the expectations are
        // checked.
        platform().clearFaults();
        EXPECT_EQ(exit.status, row.status) << exit.out;
        const PlatformSelfTestReport result = report(exit);
        EXPECT_EQ(result.ok, row.status == 0);
        EXPECT_EQ(names(result), row.steps) << exit.out;
        for (const auto& step : result.steps) {
            // errors names just the steps that fail; a reported step without an entry must be ok
            // and carry no error.
            const auto expected = row.errors.find(step.name);
            EXPECT_EQ(step.error,
                      expected == row.errors.end() ? std::nullopt : std::optional(expected->second))
                << step.name;
            EXPECT_EQ(step.ok, expected == row.errors.end()) << step.name;
        }
        if (row.name == "skip install") {
            EXPECT_EQ(named(result, "install").facts,
                      (std::map<std::string, std::string>{{"skipped", "true"}}));
            // A skipped install is still reported, with no time spent and just one fact.
            EXPECT_EQ(named(result, "install").ms, 0);
        }
        // Of the rows above, only those that put a game copy on disk end with release, so the
        // check is conditional.
        if (!result.steps.empty() && result.steps.back().name == "release") {
            EXPECT_EQ(result.steps.back().facts.at("copyRemoved"), "true");
        }
        expectNothingLeft();
    }
}

TEST_F(PlatformSelfTestCommand, RefusedCodeFailsTheRedeemAlone) {
    loadScenario();
    // Well formed but not among the scenario's codes, so the platform and not the option check
    // refuses it: status 1, where a malformed code gives 2.
    const Exit exit = selfTest(fullRun(), "ZZZZZZ");
    EXPECT_EQ(exit.status, 1) << exit.out;
    const PlatformSelfTestReport result = report(exit);
    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.steps.size(), 1u) << exit.out;
    EXPECT_EQ(result.steps[0].name, "redeem");
    EXPECT_FALSE(result.steps[0].ok);
    EXPECT_EQ(result.steps[0].error, "platform_codeRejected");
    EXPECT_TRUE(result.steps[0].facts.empty());
    expectNothingLeft();

    // Each run redeems with an install identifier of its own, stored nowhere.
    EXPECT_EQ(selfTest(fullRun(), "ZZZZZZ").status, 1);
    std::vector<std::string> installIds;
    // The identifiers are read from the platform's request log: two runs must show two different
    // ones, and no install-id file may appear under the data folder.
    for (const auto& request : platform().requestsTo("/api/app/v1/redeem")) {
        installIds.push_back(JSONValue::optString(JSONValue::parse(request.body)["installId"]));
    }
    ASSERT_EQ(installIds.size(), 2u);
    EXPECT_NE(installIds[0], installIds[1]);
    EXPECT_FALSE(fs::exists(sandbox_ / "data" / "Tolvane" / "VarirodeDev" / "install-id"));
}

TEST_F(PlatformSelfTestCommand, FailingUploadIsReportedAndTheGameCopyStillReleased) {
    const JSONValue loaded = loadScenario();
    // The install has already put a game copy on disk when this refusal comes, so the run has
    // something to release although it fails.
    platform().addFault(
        R"({"path":"/api/app/v1/upload-create","status":403,"times":-1,)"
        R"("body":{"success":false,"code":"forbidden","message":"uploads are closed"}})");
    const Exit exit = selfTest(fullRun(), JSONValue::optString((*loaded["codes"])["session"]));
    platform().clearFaults();
    EXPECT_EQ(exit.status, 1) << exit.out;
    const PlatformSelfTestReport result = report(exit);
    EXPECT_FALSE(result.ok);
    const Step& send = named(result, "send");
    EXPECT_FALSE(send.ok);
    EXPECT_TRUE(send.error.has_value());
    EXPECT_TRUE(send.facts.empty());
    // Nothing was sent, so no canonical check; the release still runs last.
    for (const auto& step : result.steps) EXPECT_NE(step.name, "canonical");
    ASSERT_FALSE(result.steps.empty());
    EXPECT_EQ(result.steps.back().name, "release");
    EXPECT_TRUE(result.steps.back().ok);
    EXPECT_EQ(result.steps.back().facts.at("copyRemoved"), "true");
    expectNothingLeft();
}

TEST_F(PlatformSelfTestCommand, PlatformThatIsGoneFailsWithoutHanging) {
    // A port that nothing listens on: the platform died before the run.
    const Exit exit = runProgram(
        devApp, {"--selftest-platform", "--base-url", "http://127.0.0.1:1", "--code-stdin"},
        "K7M2QX\n", env_, std::chrono::seconds(60));
    // Port 1 is below 1024: refused before anything starts.
    EXPECT_EQ(exit.status, 2);
    // A platform that was started and stopped leaves a URL of valid form whose port has just lost
    // its listener, so the options pass and the first request fails.
    test::LocalPlatformProcess gone;
    const std::string url = gone.baseURL();
    gone.stop();
    const auto start = std::chrono::steady_clock::now();
    const Exit offline =
        runProgram(devApp, {"--selftest-platform", "--base-url", url, "--code-stdin"}, "K7M2QX\n",
                   env_, std::chrono::seconds(120));
    // The elapsed time stays under the limit given to runProgram, which shows that the program
    // ended by itself and was not stopped from outside.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(offline.status, 1) << offline.out;
    const PlatformSelfTestReport result = report(offline);
    ASSERT_EQ(result.steps.size(), 1u);
    EXPECT_EQ(result.steps[0].name, "redeem");
    EXPECT_EQ(result.steps[0].error, "platform_offline");
}

TEST_F(PlatformSelfTestCommand, PlatformThatDiesMidRunStillGetsTheCopyReleased) {
    // This test stops its platform in the middle of the run, so it starts one of its own; the
    // shared one has to live on for the other tests.
    test::LocalPlatformProcess dying;
    const std::string server = dying.baseURL();
    const JSONValue loaded = loadScenario(dying);
    // The installed report waits at the platform until the platform stops.
    const std::int64_t held = dying.hold("/api/app/v1/installed");
    const std::string port = std::to_string(dying.port());
    Exit exit;
    std::thread run([&] {
        const GameTurn turn;
        exit = runProgram(
            devApp,
            {"--selftest-platform", "--base-url", server, "--code-stdin", "--storage-port", port,
             "--upload-synthetic", shared_->movie->string(), "--notes", "--launch"},
            JSONValue::optString((*loaded["codes"])["session"]) + "\n", env_);
    });
    const bool reached = dying.waitUntilHeld(held);
    // stop and join come before the ASSERT, whether or not the report arrived: leaving the test
    // with a joinable thread would end the program, and a run that got stuck earlier still ends
    // against a stopped platform.
    dying.stop();
    run.join();
    ASSERT_TRUE(reached) << "the installed report never reached the platform\n" << exit.out;
    EXPECT_EQ(exit.status, 1) << exit.out;
    const PlatformSelfTestReport result = report(exit);
    // The held report is answered as the platform stops; everything after
    // it that needs the platform fails, and the local steps still run.
    EXPECT_EQ(names(result),
              (std::vector<std::string>{"redeem", "consent", "install", "installed", "register",
                                        "send", "notes", "receipt", "launch", "release"}))
        << exit.out;
    for (const std::string failed : {"send", "notes", "receipt"}) {
        EXPECT_FALSE(named(result, failed).ok) << failed;
        EXPECT_TRUE(named(result, failed).error.has_value()) << failed;
    }
    // Launching uses the copy already on disk, so it works without the platform.
    EXPECT_TRUE(named(result, "launch").ok) << exit.out;
    EXPECT_TRUE(named(result, "release").ok);
    EXPECT_EQ(named(result, "release").facts.at("copyRemoved"), "true");
    expectNothingLeft();
}

TEST_F(PlatformSelfTestCommand, TerminationMidRunStillReportsAndReleasesTheCopy) {
    const JSONValue loaded = loadScenario();
    // The upload waits at the platform, with the game copy on disk, until
    // the run is stopped.
    control("/_control/holds", R"({"path":"/api/app/v1/upload-create"})");
    // Runs inside runProgram as its callback. It polls the platform until the held request is
    // there, so the signal arrives during the upload and not before it; after 60 s it sends the
    // signal anyway and leaves the judgement to the expectations.
    const auto sendOnceHeld = [&](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const JSONValue holds = JSONValue::parse(control("/_control/holds", "", {}, "GET"));
            const auto list = holds["holds"] ? holds["holds"]->arrayValue() : std::nullopt;
            if (list && !list->empty() && JSONValue::optBool(list->front()["waiting"])) break;
            usleep(20'000);
        }
        kill(pid, SIGTERM);
    };
    Exit exit;
    {
        // The block ends the turn as soon as the child is gone, so other cases need not wait for
        // the checks below.
        const GameTurn turn;
        exit = runProgram(devApp, fullRun(),
                          JSONValue::optString((*loaded["codes"])["session"]) + "\n", env_,
                          std::chrono::seconds(150), sendOnceHeld);
    }
    // The hold sits on the shared platform and could stall the upload of a later test.
    control("/_control/holds/release", "{}");
    EXPECT_EQ(exit.status, 1) << exit.out;
    const PlatformSelfTestReport result = report(exit);
    // The held send is cancelled; the steps after it never run, and the copy
    // is still released.
    EXPECT_EQ(names(result), (std::vector<std::string>{"redeem", "consent", "install", "installed",
                                                       "register", "send", "notes", "questionnaire",
                                                       "receipt", "launch", "release"}))
        << exit.out;
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(named(result, "send").ok);
    // Steps that were asked for but not reached are still listed, each with the error interrupted,
    // so the report tells a stopped run from one that was never asked for them.
    for (const std::string left : {"notes", "questionnaire", "receipt", "launch"}) {
        EXPECT_EQ(named(result, left).error, "interrupted") << left;
    }
    EXPECT_TRUE(named(result, "release").ok) << exit.out;
    EXPECT_EQ(named(result, "release").facts.at("copyRemoved"), "true");
    expectNothingLeft();
}

TEST_F(PlatformSelfTestCommand, ReportGoesToTheOutputFile) {
    loadScenario();
    const fs::path output = sandbox_ / "report.json";
    // The old text is there to be overwritten: a write that did not cut the file first could leave
    // a tail behind and fail the comparison below.
    sandbox_.write("report.json",
                   "an older report that is replaced whole, and longer than the new one......");
    auto arguments = fullRun();
    arguments.insert(arguments.end(), {"--output", output.string()});
    const Exit exit = selfTest(arguments, "ZZZZZZ");
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.out, "");
    const std::string line = test::Sandbox::read(output);
    // The duration differs from run to run, so it is taken out of the line itself and put into the
    // expected text; all else is compared byte for byte, key order included.
    EXPECT_EQ(line,
              R"({"ok":false,"steps":[{"error":"platform_codeRejected","facts":{},"ms":)" +
                  std::to_string(
                      PlatformSelfTestReport::fromJSON(JSONValue::parse(line)).steps.at(0).ms) +
                  R"(,"name":"redeem","ok":false}]})" + "\n");

    // An output file that cannot be written changes nothing but the file.
    arguments = fullRun();
    arguments.insert(arguments.end(),
                     {"--output", (sandbox_ / "missing" / "report.json").string()});
    // The folder does not exist, so the report is lost. The status is still the 1 of the refused
    // code, and the report is not printed to standard output instead.
    const Exit unwritable = selfTest(arguments, "ZZZZZZ");
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out, "");
}

TEST_F(PlatformSelfTestCommand, RefusedOptionsPrintOneLineAndExitTwo) {
    struct Row {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::string url = "http://127.0.0.1:8090";
    // Address absent, wrong scheme, code given twice, malformed code: one row each. The third is
    // refused for naming two sources, so its error does not speak of the malformed code waiting on
    // standard input.
    const std::vector<Row> rows = {
        {{"--selftest-platform"},
         R"({"error":"base_url_must_be_http_127.0.0.1_with_a_port","ok":false})"},
        {{"--selftest-platform", "--base-url", "https://127.0.0.1:8090", "--code", "ABC123"},
         R"({"error":"base_url_must_be_http_127.0.0.1_with_a_port","ok":false})"},
        {{"--selftest-platform", "--base-url", url, "--code-stdin", "--code", "ABC123"},
         R"({"error":"give_the_code_once_by_code_stdin_or_code","ok":false})"},
        {{"--selftest-platform", "--base-url", url, "--code-stdin"},
         R"({"error":"code_missing_or_malformed","ok":false})"},
    };
    for (const auto& row : rows) {
        // Standard input holds a malformed code: only the stdin row reads it.
        const Exit exit =
            runProgram(devApp, row.arguments, "NOT-A-CODE\n", env_, std::chrono::seconds(30));
        EXPECT_EQ(exit.status, 2) << row.line;
        EXPECT_EQ(exit.out, row.line + "\n");
    }
}

TEST_F(PlatformSelfTestCommand, ReleaseBuildIgnoresTheSelfTestAndAnswersPermissionStatus) {
    // The release build starts the application instead, which SIGTERM ends
    // with status 0 and nothing printed.
    const Exit ignored = runProgram(releaseApp, {"--selftest-platform"}, "", env_,
                                    std::chrono::seconds(30), terminateOnceBlocked);
    // The default action of SIGTERM would have ended the process without an exit code, so status 0
    // shows that the application handled the signal itself.
    EXPECT_EQ(ignored.status, 0);
    EXPECT_EQ(ignored.out, "");

    for (const auto& [binary, bundleId] : std::vector<std::pair<std::string, std::string>>{
             {releaseApp, "com.tolvane.varirode.macos"},
             {devApp, "com.tolvane.varirode.macos.dev"}}) {
        SCOPED_TRACE(bundleId);
        // With self-test options too, only the status line comes out.
        const Exit status = runProgram(binary, {"--permissions-status", "--selftest-platform"}, "",
                                       env_, std::chrono::seconds(30));
        EXPECT_EQ(status.status, 0);
        ASSERT_FALSE(status.out.empty());
        const JSONValue line = JSONValue::parse(status.out);
        EXPECT_EQ(JSONValue::optString(line["bundleId"]), bundleId);
        // The value depends on the machine, so only its presence and type are checked; the
        // microphone text likewise just has to be there.
        EXPECT_TRUE(line["screenRecording"] && line["screenRecording"]->boolValue().has_value());
        EXPECT_FALSE(JSONValue::optString(line["microphone"]).empty());
        // The build signs both bundles with its own key and no certificate.
        EXPECT_EQ(JSONValue::optString(line["signing"]), "adhoc");

        const fs::path output = sandbox_ / "status.json";
        const Exit written =
            runProgram(binary, {"--permissions-status", "--output", output.string()}, "", env_,
                       std::chrono::seconds(30));
        EXPECT_EQ(written.status, 0);
        EXPECT_EQ(written.out, "");
        // The file must hold byte for byte what standard output showed in the run before, while
        // standard output stays empty.
        EXPECT_EQ(test::Sandbox::read(output), status.out);

        const Exit unwritable = runProgram(
            binary,
            {"--permissions-status", "--output", (sandbox_ / "missing" / "s.json").string()}, "",
            env_, std::chrono::seconds(30));
        // A status line that cannot be written does not count as a failure: the exit status stays
        // 0, and the line is not printed instead.
        EXPECT_EQ(unwritable.status, 0);
        EXPECT_EQ(unwritable.out, "");
    }
}

}  // namespace
}  // namespace tolvane
