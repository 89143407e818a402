/*
 * Runs the capture target resolver against a scripted window server and checks the display, crop
 * rectangle and encoded size it picks, its retries and its error codes. Reading the shareable
 * content counts as an attempt and moves the script on; the window and display sources then answer
 * from that same state. Time comes from a counter that the fake sleeper advances, so a ten-second
 * time-out costs no real waiting. Two smaller groups check the error texts and when the display
 * cache asks the system again.
 */
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Dispatch/Sleeper.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Code = CaptureError::Code;

constexpr std::int32_t pid = 4242;
const std::string bundleId = "com.example.game";

hostkit::ShareableDisplay shareable(std::uint32_t id, hostkit::PixelRect frame,
                                    std::uint32_t pixelWidth, std::uint32_t pixelHeight) {
    return hostkit::ShareableDisplay{id, "display", frame, pixelWidth, pixelHeight};
}

// A scripted window server: each attempt takes the next state (the last one repeats).
class ResolverTest : public ::testing::Test {
protected:
    // The display cache's list and the content's list are kept apart so that a test can let them
    // disagree, as when a display has gone from one but not from the other.
    struct State {
        std::vector<hostkit::ShareableApplication> apps;
        std::vector<WindowCandidate> windows;
        std::vector<DisplayInfo> displays;                 // the display cache's list
        std::vector<hostkit::ShareableDisplay> shareable;  // the content's list
        bool refused = false;                              // the content cannot be read
    };

    void SetUp() override {
        sleeper_.onSleep = [this](std::chrono::milliseconds slept) { now_ += slept; };
        sources_.content = [this] {
            // Counted before the state is read and before the refusal is thrown, so a refused read
            // is an attempt too and the other sources see the same state as this one.
            ++attempts_;
            const State& state = current();
            if (state.refused) throw hostkit::WindowServerError("refused");
            hostkit::ShareableContent content;
            content.applications = state.apps;
            content.displays = state.shareable;
            return content;
        };
        sources_.windows = [this](std::int32_t asked) {
            std::vector<WindowCandidate> found;
            for (const WindowCandidate& window : current().windows) {
                if (window.processID == asked) found.push_back(window);
            }
            return found;
        };
        sources_.displays = [this] { return current().displays; };
        sources_.process = [this](std::int32_t) { return process_; };
        sources_.now = [this] { return now_; };
        sources_.sleeper = &sleeper_;
    }

    const State& current() const {
        // Attempt 1 reads index 0, attempt 2 index 1, and past the end the last state repeats;
        // before the first attempt index 0 is used as well. The script must not be empty, since
        // size() - 1 would wrap round.
        return script_[std::min<std::size_t>(attempts_ == 0 ? 0 : attempts_ - 1,
                                             script_.size() - 1)];
    }

    static State ready() {
        State state;
        state.apps = {{pid, bundleId, "Game", "/games/Game.app"}};
        // The window's left edge at 2000 lies on display 2, which spans x from 1920 to 3200, and
        // so 80 to the right of that display's own edge.
        state.windows = {WindowCandidate{31, pid, {2000, 100, 800, 600}, 0, 1.0, true}};
        state.displays = {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 800}}};
        state.shareable = {shareable(1, {0, 0, 1920, 1080}, 1920, 1080),
                           shareable(2, {1920, 0, 1280, 800}, 2560, 1600)};
        return state;
    }

    ResolvedTarget resolve(double timeout,
                           const std::optional<GameProcessIdentity>& identity = std::nullopt) {
        return CaptureTargetResolver::resolve(pid, bundleId, identity, timeout, sources_);
    }

    // Returns the code of a CaptureError, or nothing when the resolve succeeds. Other exceptions
    // pass through, so a test notices them instead of reading them as a code.
    std::optional<Code> failure(double timeout,
                                const std::optional<GameProcessIdentity>& identity = std::nullopt) {
        try {
            resolve(timeout, identity);
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.pid(), pid);
            return error.code();
        }
        return std::nullopt;
    }

    std::vector<State> script_ = {ready()};
    std::size_t attempts_ = 0;
    // Not reset between rows or calls, so the expected attempt counts hold only if the deadline is
    // measured from the start of each resolve.
    std::chrono::steady_clock::time_point now_{};
    FakeSleeper sleeper_;
    std::optional<hostkit::RunningApplication> process_;
    CaptureTargetResolver::Sources sources_;
};

TEST_F(ResolverTest, ResolvesTheWindowOnItsDisplayWithThatDisplaysPixelSize) {
    const ResolvedTarget target = resolve(10);
    EXPECT_EQ(target.display.displayID, 2u) << "the secondary display holds the window";
    EXPECT_EQ(target.filter.display, target.display);
    ASSERT_EQ(target.filter.includedApplications.size(), 1u);
    EXPECT_EQ(target.filter.includedApplications[0].processID, pid);
    EXPECT_TRUE(target.filter.exceptingWindows.empty());
    EXPECT_EQ(target.appName, "Game");
    // Display 2 has 2560 by 1600 pixels; scaled by 0.75 that becomes 1920 by 1200, so the shape is
    // kept.
    EXPECT_EQ(target.encodedSize, (OutputSize{1920, 1200}));
    EXPECT_EQ(target.framing.windowID, 31u);
    EXPECT_EQ(target.framing.displayID, 2u);
    EXPECT_EQ(target.framing.sourceRect, (ScreenRect{80, 100, 800, 600}));
    EXPECT_EQ(target.tracker.current(), target.framing);
    EXPECT_EQ(attempts_, 1u);
}

TEST_F(ResolverTest, FailuresAndRetries) {
    struct Row {
        const char* name;
        std::function<void(State&)> change;
        double timeout;
        std::optional<Code> code;
        std::size_t attempts;
    };
    const std::vector<Row> rows = {
        {"not listed, time-out 0: one attempt", [](State& s) { s.apps.clear(); }, 0,
         Code::appNotFound, 1},
        {"negative time-out: one attempt", [](State& s) { s.apps.clear(); }, -3, Code::appNotFound,
         1},
        {"not listed: attempts at 0, 0.5, 1 and 1.5 s", [](State& s) { s.apps.clear(); }, 2,
         Code::appNotFound, 4},
        {"the pid under another bundle identifier is stale at once",
         [](State& s) {
             // A pid can be reused by another program, so this mismatch ends the search after one
             // attempt although ten seconds are allowed.
             s.apps = {{pid, "com.example.other", "Other", "/x/Other.app"}};
         },
         10, Code::staleSelection, 1},
        {"no window", [](State& s) { s.windows.clear(); }, 1, Code::noWindow, 2},
        {"only another program's window", [](State& s) { s.windows[0].processID = pid + 1; }, 0,
         Code::noWindow, 1},
        {"a zero-size window",
         [](State& s) {
             // Position and owner stay valid here, so the empty size alone must rule the window
             // out.
             s.windows[0].frame = {2000, 100, 0, 0};
         },
         0, Code::noWindow, 1},
        {"its display is gone from the content", [](State& s) { s.shareable.pop_back(); }, 0,
         Code::noWindow, 1},
        {"no displays", [](State& s) { s.displays.clear(); }, 0, Code::noWindow, 1},
    };
    for (const Row& row : rows) {
        State state = ready();
        row.change(state);
        script_ = {state};
        attempts_ = 0;
        EXPECT_EQ(failure(row.timeout), row.code) << row.name;
        EXPECT_EQ(attempts_, row.attempts) << row.name;
    }

    // The system's own error comes out unchanged after the last attempt.
    State refused = ready();
    refused.refused = true;
    script_ = {refused};
    attempts_ = 0;
    EXPECT_THROW(resolve(0.5), hostkit::WindowServerError);
    EXPECT_EQ(attempts_, 1u) << "attempts at 0 s, then 0.5 s is the deadline";
}

TEST_F(ResolverTest, AGameStillStartingIsPickedUpOnceItsWindowShows) {
    State starting = ready();
    starting.apps.clear();
    State windowless = ready();
    windowless.windows.clear();
    // A display list that changes between attempts: the display the window
    // sits on shows up only with the last one.
    State movedDisplays = ready();
    movedDisplays.shareable.pop_back();
    script_ = {starting, windowless, movedDisplays, ready()};
    const ResolvedTarget target = resolve(10);
    EXPECT_EQ(attempts_, 4u);
    EXPECT_EQ(target.framing.windowID, 31u);
    // Three waits lie between four attempts, 1.5 s in all on the fake clock.
    EXPECT_EQ(sleeper_.sleeps(), (std::vector<std::chrono::milliseconds>(3, 500ms)));
}

TEST_F(ResolverTest, TheLaunchedInstanceMustStillRun) {
    const test::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.path() / "Game.app");
    std::filesystem::create_directory_symlink(sandbox.path() / "Game.app",
                                              sandbox.path() / "Link.app");
    // The identity holds the path with links resolved, including links in the sandbox's own
    // location; a plain path could differ from the one it is compared with.
    const std::string real = std::filesystem::canonical(sandbox.path() / "Game.app").string();
    const GameProcessIdentity::Date launched{std::chrono::seconds(1'800'000'000)};
    const GameProcessIdentity identity{real, launched};

    hostkit::RunningApplication running;
    running.pid = pid;
    running.bundlePath = (sandbox.path() / "Link.app").string();  // resolved before comparing
    // Half a millisecond apart still counts as the same launch, while the 2 ms below does not.
    running.launchDate = launched + 500us;
    process_ = running;
    EXPECT_EQ(failure(10, identity), std::nullopt);

    process_->launchDate = launched + 2ms;  // a relaunched copy
    EXPECT_EQ(failure(10, identity), Code::staleSelection);
    // The count runs on from the successful call: one read of the content for each of the two
    // calls, so no retry followed the mismatch.
    EXPECT_EQ(attempts_, 2u) << "refused at once";

    process_->launchDate = launched;
    // A bundle path that does not exist has to end as a stale selection; a file-system exception
    // would pass through failure() and break the test.
    process_->bundlePath = (sandbox.path() / "Missing.app").string();
    EXPECT_EQ(failure(10, identity), Code::staleSelection);
    process_.reset();
    EXPECT_EQ(failure(10, identity), Code::staleSelection) << "the process has gone";
    EXPECT_EQ(failure(10, std::nullopt), std::nullopt) << "no identity: any process will do";
}

TEST(CaptureError, Descriptions) {
    EXPECT_STREQ(CaptureError(Code::appNotFound, 4242).what(),
                 "no capturable application with pid 4242");
    EXPECT_STREQ(CaptureError(Code::staleSelection, 4242).what(),
                 "application 4242 no longer matches the selected game");
    EXPECT_STREQ(CaptureError(Code::noWindow, 4242).what(),
                 "application 4242 has no on-screen window");
    EXPECT_STREQ(CaptureError::noFrames().what(), "no video frame arrived");
}

TEST(DisplayCache, CachesUntilAChangeAndNeverAListReadDuringOne) {
    int queries = 0;
    std::function<void()> duringQuery;
    bool failing = false;
    DisplayCache cache(
        [&]() -> std::optional<std::vector<DisplayInfo>> {
            ++queries;
            if (duringQuery) duringQuery();
            if (failing) return std::nullopt;
            std::vector<DisplayInfo> many;
            for (std::uint32_t id = 1; id <= 20; ++id) many.push_back({id, {0, 0, 10, 10}});
            return many;
        },
        true);
    EXPECT_EQ(cache.displays().size(), 16u) << "at most 16 displays";
    cache.displays();
    EXPECT_EQ(queries, 1);

    cache.displaysChanged();
    cache.displaysChanged();
    EXPECT_EQ(cache.counter(), 2);
    // The change arrives on the same thread from inside displays(), so a non-recursive lock taken
    // by both functions must not be held across the query. The list read in query 2 is returned
    // but not kept, the one from query 3 is kept, and the call after that asks nothing.
    duringQuery = [&] { cache.displaysChanged(); };
    EXPECT_EQ(cache.displays().size(), 16u) << "the caller still gets the list";
    duringQuery = nullptr;
    cache.displays();
    EXPECT_EQ(queries, 3) << "a list read during a change is not kept";
    cache.displays();
    EXPECT_EQ(queries, 3);

    // The change drops the kept list, so the two failing calls below make queries 4 and 5 and
    // return an empty list rather than the old one.
    cache.displaysChanged();
    failing = true;
    EXPECT_TRUE(cache.displays().empty());
    EXPECT_TRUE(cache.displays().empty());
    EXPECT_EQ(queries, 5) << "a failed query is not cached";

    int unwatched = 0;
    // An empty list is a valid answer, unlike the missing one above, so here it is the false flag
    // alone that prevents caching.
    DisplayCache blind(
        [&]() -> std::optional<std::vector<DisplayInfo>> {
            ++unwatched;
            return std::vector<DisplayInfo>{};
        },
        false);
    blind.displays();
    blind.displays();
    EXPECT_EQ(unwatched, 2) << "without change announcements every call asks";
    EXPECT_EQ(blind.counter(), 0);
}

}  // namespace
}  // namespace tolvane
