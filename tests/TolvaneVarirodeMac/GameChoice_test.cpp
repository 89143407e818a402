// The game choice: which windows make candidates, what a Steam session hides and pins, the
// reading of a failed start, and the file browser's folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ShellFakes.hpp"
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

namespace fs = std::filesystem;
namespace ev = flow_event;
using S = FlowStage;

// Exercises the game choice of FlowModel and the window filter of GameLister without a real
// desktop. Rig builds the model over a manual queue, a manual task runner and this recording
// workspace, so nothing queued there runs until a test settles it. Events then walk the flow from
// the access code to the picker, where refreshGames reads the rig's list and chooseGame asks the
// workspace about the picked process. The window filter and the reading of start errors are static
// functions, tested on plain tables with no Rig.
class BrowsingWorkspace final : public AppWorkspace {
public:
    // Keyed by process id. A pid with no entry reads as a process that has ended, which is how a
    // test makes a choice fail.
    std::map<std::int32_t, Instance> instances;
    // Grows in call order and is never cleared, so an expectation late in a test must also list
    // what earlier steps showed.
    std::vector<std::string> shown;

    std::optional<App> frontmost() override { return std::nullopt; }
    std::optional<App> running(std::int32_t) override { return std::nullopt; }
    std::optional<Instance> instance(std::int32_t pid) override {
        const auto it = instances.find(pid);
        if (it == instances.end()) return std::nullopt;
        return it->second;
    }
    void activate(std::int32_t) override {}
    void keepDisplayAwake(bool, const std::string&) override {}
    void reveal(const fs::path& file) override { shown.push_back("reveal " + file.string()); }
    void openFolder(const fs::path& folder) override { shown.push_back("open " + folder.string()); }
};

const GameCandidate game{4242, "org.example.game", "Example"};
const GameCandidate steamClient{77, "com.valvesoftware.steam", "Steam"};
const GameCandidate steamHelper{78, "com.valvesoftware.steam.helper", "Steam Helper"};

// The queue, task runner and workspace are shared with the model, so a test can drive or inspect
// them from outside. Their initializers run before the constructor body, though they are declared
// below it.
struct Rig {
    explicit Rig(SessionParameters session) {
        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.store.emplace(sandbox / "support" / "Sessions");
        s.applicationSupport = sandbox / "support";
        s.platform = std::make_shared<OneSessionPlatform>(std::move(session));
        s.clock = std::make_shared<QueueClock>(queue);
        s.queue = queue;
        s.tasks = tasks;
        s.permissions = std::make_shared<ScriptedPermissions>();
        s.workspace = workspace;
        // The lambda holds this Rig's address and reads the list at each call: a Rig must stay
        // where it was built, and a changed list counts from the next refresh.
        s.listGames = [this] { return listed; };
        model = std::make_unique<FlowModel>(
            std::move(s), PermissionSnapshot{true, MicrophoneState::authorized}, 0);
    }
    // Tasks go first; the queue runs once no task is left. If the queue ran anything, the loop
    // starts over, since that work may have added tasks. It ends when both are idle in the same
    // pass, so work that keeps posting itself would hang the test.
    void settle() {
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }
    // Redeemed and briefed, and for Steam installed: the picker.
    void toPicker() {
        model->send(ev::CodeSubmitted{"ABC123"});
        settle();
        model->send(ev::BriefingAccepted{});
        // Sessions that need no installation go from the briefing straight to the picker and skip
        // this branch.
        if (model->flow().stage() == S::install) {
            model->send(ev::InstallPressed{});
            settle();
            model->send(ev::InstallSucceeded{std::nullopt});
        }
        // A fatal assertion leaves only this helper. The calling test carries on, so a failure
        // here can bring further ones after it.
        ASSERT_EQ(model->flow().stage(), S::chooseGame);
    }

    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<BrowsingWorkspace> workspace = std::make_shared<BrowsingWorkspace>();
    // The game stands between the two Steam entries, so hiding them has to drop both ends and keep
    // the middle.
    std::vector<GameCandidate> listed{steamClient, game, steamHelper};
    std::unique_ptr<FlowModel> model;
};

TEST(GameLister, WindowsThatMakeACandidate) {
    using hostkit::PixelRect;
    using hostkit::ShareableWindow;
    // Everything but pid, size and layer is fixed, so a window that is turned down fails for one
    // of these three or for its owner.
    const auto window = [](std::int32_t pid, std::uint32_t w, std::uint32_t h, int layer = 0) {
        ShareableWindow win;
        win.processID = pid;
        win.frame = PixelRect{0, 0, w, h};
        win.layer = layer;
        win.isOnScreen = true;
        return win;
    };
    hostkit::ShareableContent content;
    content.applications = {{10, "org.example.paint", "Paint", "/a/Paint.app"},
                            {11, "org.example.exact", "Exact", "/a/Exact.app"},
                            {12, "org.example.narrow", "Narrow", "/a/Narrow.app"},
                            {13, "org.example.overlay", "Overlay", "/a/Overlay.app"},
                            {14, "com.tolvane.varirode.macos.dev", "Ourselves", "/a/Us.app"},
                            {15, "org.example.twice", "Twice", "/a/Twice.app"}};
    content.windows = {
        window(10, 60, 300),                            // a palette in front does not take the pid
        window(10, 800, 600),                           // ... so the large window still offers it
        window(11, 100, 100),                           // exactly large enough
        window(12, 99, 400),                            // one pixel too narrow
        window(13, 800, 600, 3),                        // not an ordinary window
        window(14, 800, 600),                           // this application
        window(15, 800, 600),    window(15, 640, 480),  // a second window of the same application
        window(16, 800, 600),                           // no application owns it
    };
    // Nothing in the content has the number 99, so pid 14 has to drop out through its bundle id.
    const auto candidates = GameLister::from(content, 99, GameLister::ownBundleIds());
    // The order is alphabetical, not that of the windows: pid 10 has the first window but comes
    // second, after "Exact".
    EXPECT_EQ(candidates, (std::vector<GameCandidate>{{11, "org.example.exact", "Exact"},
                                                      {10, "org.example.paint", "Paint"},
                                                      {15, "org.example.twice", "Twice"}}));
}

TEST(GameChoice, SteamSessionsHideSteamAndPinTheChosenProcess) {
    // Without Steam instructions Steam's own applications are offered like any other, and the
    // choice carries no identity even when the process could tell one.
    {
        SessionParameters plain = flow_test::readySession();
        // This match with the listed game's bundle id is what the suggestion is checked against
        // below.
        plain.gameBundleId = game.bundleId;
        Rig rig(plain);
        rig.workspace->instances[game.processID] =
            AppWorkspace::Instance{game.bundleId, rig.sandbox.path().string(), std::nullopt};
        rig.toPicker();
        rig.model->refreshGames();
        rig.settle();
        EXPECT_EQ(rig.model->candidates(), rig.listed);
        EXPECT_EQ(rig.model->suggestedGame(), std::optional<GameCandidate>(game));
        rig.model->chooseGame(game);
        ASSERT_EQ(rig.model->flow().stage(), S::ready);
        EXPECT_EQ(rig.model->flow().game(), std::optional<GameChoice>(GameChoice::from(game)));
    }

    struct Row {
        const char* name;
        std::optional<AppWorkspace::Instance> instance;
        bool chosen;
    };
    test::Sandbox files;
    fs::create_directories(files / "Games/Example.app");
    // "link/Example.app" and "Games/Example.app" now name one folder. The rows give the first
    // spelling, and the identity must come out with the second.
    fs::create_symlink(files / "Games", files / "link");
    const auto launched =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const std::vector<Row> rows = {
        {"process gone", std::nullopt, false},
        {"pid reused by another bundle",
         AppWorkspace::Instance{"org.example.other", (files / "link/Example.app").string(),
                                launched},
         false},
        {"no bundle location", AppWorkspace::Instance{game.bundleId, std::nullopt, launched},
         false},
        {"the picked process",
         AppWorkspace::Instance{game.bundleId, (files / "link/Example.app").string(), launched},
         true},
    };
    for (const Row& row : rows) {
        // A fresh Rig for each row keeps one row's process and flow stage out of the next.
        Rig rig(flow_test::withSteam(flow_test::readySession()));
        if (row.instance) rig.workspace->instances[game.processID] = *row.instance;
        rig.toPicker();
        rig.model->refreshGames();
        rig.settle();
        EXPECT_EQ(rig.model->candidates(), std::vector<GameCandidate>{game}) << row.name;
        rig.model->chooseGame(game);
        // A refused choice leaves the flow at the picker, so the player can choose again.
        EXPECT_EQ(rig.model->flow().stage(), row.chosen ? S::ready : S::chooseGame) << row.name;
        if (row.chosen) {
            const auto& identity = rig.model->flow().game()->identity;
            ASSERT_TRUE(identity) << row.name;
            // The expected path goes through canonical too, because the sandbox itself may lie
            // behind a link, as macOS temporary folders do below /var.
            EXPECT_EQ(identity->bundlePath, fs::canonical(files / "Games/Example.app").string())
                << "links resolved";
            EXPECT_EQ(identity->launchDate, std::optional(launched));
        }
    }
}

TEST(GameChoice, FailedStartsAreReadByCaseAndByTheGamesLife) {
    const std::int32_t alive = static_cast<std::int32_t>(::getpid());
    // 2147483632 still fits a positive 32-bit id but lies far above the process ids the system
    // hands out, so no process answers to it.
    const std::int32_t gone = 0x7ffffff0;
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::int32_t pid;
        StartFailure expected;
    };
    // Taking the error by its own type keeps the exact type in the pointer; a base class parameter
    // would slice it. It also lets the plain SessionError values be wrapped like exceptions.
    const auto of = [](auto error) { return std::make_exception_ptr(error); };
    using SE = MacRecordingSession::SessionError;
    using CE = CaptureError::Code;
    // The first two rows share a dead process: lack of space still wins, while an unrelated error
    // gives way to the missing game. The remaining rows use a live process, so there the error
    // alone decides.
    const std::vector<Row> rows = {
        {"no space, game gone", of(SE::notEnoughSpace), gone, StartFailure::notEnoughSpace},
        {"unrelated error, game gone", of(std::runtime_error("x")), gone, StartFailure::gameGone},
        {"app not found", of(CaptureError(CE::appNotFound, 1)), alive, StartFailure::gameGone},
        {"stale selection", of(CaptureError(CE::staleSelection, 1)), alive, StartFailure::gameGone},
        {"no window", of(CaptureError(CE::noWindow, 1)), alive, StartFailure::other},
        {"no frames", of(CaptureError::noFrames()), alive, StartFailure::other},
        {"no microphone", of(SE::noMicrophone), alive, StartFailure::other},
        {"platform refused", of(PlatformError::sessionEnded()), alive, StartFailure::other},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FlowModel::classify(row.error, row.pid), row.expected) << row.name;
    }
}

TEST(GameChoice, RevealsTheRecordingAndTheGamesFolder) {
    Rig rig(flow_test::readySession());
    rig.model->revealRecording();
    rig.model->revealGames();
    const fs::path base = rig.sandbox / "support" / "Tolvane" / "VarirodeDev";
    // No summary yet, and no games folder: its parent is opened.
    EXPECT_EQ(rig.workspace->shown, std::vector<std::string>{"open " + base.string()});

    // Made only after the first reveal, so the same call is seen both without and with the folder.
    fs::create_directories(base / "Games");
    rig.toPicker();
    rig.model->chooseGame(game);
    rig.model->send(ev::StartPressed{});
    // Sent by hand in place of a real capture's reports, so the flow reaches the summary without
    // recording anything.
    rig.model->send(ev::CaptureStarted{});
    rig.model->send(ev::StopConfirmed{});
    // The file has to exist on disk, since a reveal is skipped once it is removed.
    const fs::path file = rig.sandbox.write("clip/recording.mp4", "movie");
    rig.model->send(ev::CaptureFinished{FinishedClip{1000, 0, file.string(), 5, true, false}});
    ASSERT_EQ(rig.model->flow().stage(), S::summary);
    rig.model->revealRecording();
    rig.model->revealGames();
    fs::remove(file);
    rig.model->revealRecording();  // the file is gone: nothing to show
    // Five reveals after the first pair would be wrong to expect: the three made since add two
    // entries, because the last found no file.
    EXPECT_EQ(rig.workspace->shown,
              (std::vector<std::string>{"open " + base.string(), "reveal " + file.string(),
                                        "open " + (base / "Games").string()}));

    // Recording again without a delivered game is only the flow's event.
    rig.model->continueRecording();
    EXPECT_EQ(rig.model->flow().stage(), S::ready);
}

}  // namespace
}  // namespace tolvane::shell_test
