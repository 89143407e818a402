/*
 * Drives GuideMacPlayer with a scripted playback backend, a hand-run main queue and a clock that
 * moves when a test says so. Backend events and window changes take effect when a test drains the
 * queue, so expectations mostly follow runUntilIdle or an advance of the queue. The tests check
 * that a viewing reports a single outcome (ended, failed or tampered), that playback pauses while
 * the window is hidden or gone, and that stopping or releasing the player silences it.
 */
#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "tests/TolvaneMacPlatform/FakeGuidePlayback.hpp"

namespace tolvane {
namespace {

using test::FakeGuidePlayback;
using test::FakeGuideWindow;
using TimeControl = GuidePlaybackBackend::TimeControl;

// A quarter second is exact in binary, so twelve ticks add up to exactly 3.0 and elapsed() can be
// compared without drift.
constexpr double tick = 0.25;

// One viewing: the player over a scripted backend, a manual main queue and a virtual uptime
// clock, with every outcome counted.
struct Viewing {
    // Declared before player so that it outlives it: members are destroyed in reverse order, and
    // the player is given this queue's address.
    ManualMainQueue queue;
    double clock = 1000;
    bool appHidden = false;
    // A borrowed pointer to the fake that is handed over to the player. It dangles once player is
    // reset.
    FakeGuidePlayback* backend = nullptr;
    std::shared_ptr<FakeGuideWindow> window = std::make_shared<FakeGuideWindow>();
    std::unique_ptr<GuideMacPlayer> player;
    int ended = 0, failed = 0, tampered = 0, paneLeft = 0;
    std::vector<std::string> traces;

    explicit Viewing(std::optional<double> duration = 60.0, bool hasVideo = true) {
        auto fake = std::make_unique<FakeGuidePlayback>();
        fake->duration = duration;
        fake->hasVideoTrack = hasVideo;
        backend = fake.get();
        player = std::make_unique<GuideMacPlayer>(GuideMacPlayer::Parts{
            std::move(fake), &queue, [this] { return clock; }, [this] { return appHidden; }});
        // These callbacks capture this, as do the two lambdas above, so a Viewing has to stay
        // where it was constructed.
        player->onEnded = [this] { ++ended; };
        player->onFailed = [this] { ++failed; };
        player->onTampered = [this] { ++tampered; };
        player->onPaneLeft = [this] { ++paneLeft; };
        player->trace = [this](const std::string& line) { traces.push_back(line); };
    }

    // Takes the player to a running state: file and contract length, then a window, then a ready
    // item. The queue is drained before becomeReady, so the window change is already handled when
    // readiness arrives.
    void start(std::int64_t contract = 60) {
        player->start("/guide/onboarding-guide.mp4", contract);
        player->windowChanged(window);
        queue.runUntilIdle();
        backend->becomeReady();
        queue.runUntilIdle();
    }
    // Real time and (while playing) media time pass together, one periodic tick at a time.
    void play(double seconds) {
        // play(3.0) runs for done = 0, 0.25 and so on up to 2.75, twelve ticks. The 1e-9 keeps a
        // rounding error in the sum from adding a thirteenth.
        for (double done = 0; done + 1e-9 < seconds; done += tick) {
            clock += tick;
            queue.advance(std::chrono::milliseconds(250));
            backend->advance(tick);
            queue.runUntilIdle();
        }
    }
    // Passes real time without moving the media, as a paused or detached player sees it. The clock
    // and the queue move by the same amount: 0.5 becomes 500 ms.
    void wait(double seconds) {
        clock += seconds;
        queue.advance(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    }
    void end() {
        clock += tick;
        backend->reachEnd();
        queue.runUntilIdle();
    }
    // paneLeft is kept out of the sum: leaving the pane is reported separately and is no result of
    // the viewing.
    int outcomes() const { return ended + failed + tampered; }
};

TEST(GuideMacPlayer, PlaysFromStartToEndAndReportsOneEnd) {
    Viewing v(3.0);
    v.player->start("/guide/onboarding-guide.mp4", 3);
    EXPECT_DOUBLE_EQ(v.player->total(), 3.0);
    // 0.2 s over the contract of 3 is still accepted; the next test has 2.01 s over refused.
    v.backend->duration = 3.2;
    v.player->windowChanged(v.window);
    v.backend->becomeReady();
    v.queue.runUntilIdle();
    EXPECT_DOUBLE_EQ(v.player->total(), 3.2);  // the item's real duration once ready
    EXPECT_TRUE(v.player->isPlaying());
    EXPECT_EQ(v.backend->control, TimeControl::playing);

    v.play(3.0);
    EXPECT_DOUBLE_EQ(v.player->elapsed(), 3.0);
    v.end();
    EXPECT_EQ(v.ended, 1);
    EXPECT_EQ(v.outcomes(), 1);
    EXPECT_FALSE(v.player->isPlaying());
    EXPECT_GE(v.player->guardStats().frontier, 3.0);
    EXPECT_DOUBLE_EQ(v.player->guardStats().budget, GuideMacPlayer::skipBudgetSeconds);

    // Late events after the outcome change nothing.
    v.backend->reachEnd();
    v.backend->failWhilePlaying();
    v.queue.runUntilIdle();
    EXPECT_EQ(v.outcomes(), 1);
}

TEST(GuideMacPlayer, AnItemThatIsNotTheDeclaredVideoNeverPlays) {
    struct Row {
        const char* name;
        std::optional<double> duration;
        bool hasVideo;
        bool loadFails;
    };
    const std::vector<Row> rows = {
        {"2.01 s longer than the contract", 62.01, true, false},
        {"no duration", std::nullopt, true, false},
        {"no video track", 60.0, false, false},
        {"the file cannot be loaded", 60.0, true, true},
    };
    for (const auto& row : rows) {
        Viewing v(row.duration, row.hasVideo);
        v.player->start("/guide/onboarding-guide.mp4", 60);
        v.player->windowChanged(v.window);
        if (row.loadFails) {
            v.backend->failToLoad();
        } else {
            v.backend->becomeReady();
        }
        v.queue.runUntilIdle();
        v.player->toggle();  // before a passed ready check: nothing
        v.queue.runUntilIdle();
        EXPECT_EQ(v.failed, 1) << row.name;
        EXPECT_EQ(v.outcomes(), 1) << row.name;
        EXPECT_EQ(v.backend->plays, 0) << row.name;
    }
}

TEST(GuideMacPlayer, SkippingOrAnotherRateIsTamperingOnce) {
    struct Row {
        const char* name;
        std::function<void(Viewing&)> act;
    };
    // The seek goes from 20 s to 30 s, far past the 2 s skip budget. A slower rate counts as
    // tampering just as a faster one does.
    const std::vector<Row> rows = {
        {"forward seek of 10 s", [](Viewing& v) { v.backend->seek(v.backend->position + 10); }},
        {"rate 2", [](Viewing& v) { v.backend->setRate(2.0f); }},
        {"rate 0.5", [](Viewing& v) { v.backend->setRate(0.5f); }},
    };
    for (const auto& row : rows) {
        Viewing v;
        v.start();
        v.play(20);
        row.act(v);
        v.queue.runUntilIdle();
        EXPECT_EQ(v.tampered, 1) << row.name;
        // Nothing afterwards, not even at the end.
        v.play(5);
        v.end();
        EXPECT_EQ(v.outcomes(), 1) << row.name;
        ASSERT_FALSE(v.traces.empty());
        EXPECT_NE(
            std::find_if(v.traces.begin(), v.traces.end(),
                         [](const std::string& line) { return line.rfind("tamper at", 0) == 0; }),
            v.traces.end())
            << row.name;
    }
}

TEST(GuideMacPlayer, BackwardSeekThenReplayStillEnds) {
    Viewing v;
    v.start();
    v.play(30);
    v.backend->seek(10);
    v.queue.runUntilIdle();
    // From 10 s it takes 50 s more to reach 60. Going back and watching again is no skip, so the
    // normal end is reported.
    v.play(50);
    v.end();
    EXPECT_EQ(v.ended, 1);
    EXPECT_EQ(v.outcomes(), 1);
}

TEST(GuideMacPlayer, HiddenWindowPausesAndEarnsNoCredit) {
    struct Row {
        const char* name;
        std::function<void(Viewing&, bool hide)> set;
    };
    // The rows reach the player by two routes: window state arrives through the window's observer,
    // while application state has to be announced by refreshVisibility.
    const std::vector<Row> rows = {
        {"miniaturised",
         [](Viewing& v, bool hide) {
             v.window->isMiniaturized = hide;
             v.window->changed();
         }},
        {"covered",
         [](Viewing& v, bool hide) {
             v.window->isVisible = !hide;
             v.window->changed();
         }},
        {"application hidden",
         [](Viewing& v, bool hide) {
             v.appHidden = hide;
             v.player->refreshVisibility();
         }},
    };
    for (const auto& row : rows) {
        Viewing v;
        v.start();
        v.play(10);
        row.set(v, true);
        v.queue.runUntilIdle();
        EXPECT_EQ(v.backend->control, TimeControl::paused) << row.name;
        v.wait(100);
        v.backend->advance(0);  // a tick while hidden must not bank the hidden time
        v.queue.runUntilIdle();
        row.set(v, false);
        v.queue.runUntilIdle();
        EXPECT_EQ(v.backend->control, TimeControl::playing) << row.name;
        // 100 s hidden banked nothing: a 2.5 s jump right away is more than the 2 s budget.
        v.backend->seek(v.backend->position + 2.5);
        v.queue.runUntilIdle();
        EXPECT_EQ(v.tampered, 1) << row.name;
    }

    // The participant's pause outlasts the window coming back.
    Viewing v;
    v.start();
    v.play(5);
    // Two reasons to pause are about to overlap. Removing the window's reason must leave the
    // participant's in force until the second toggle.
    v.player->toggle();
    v.window->isMiniaturized = true;
    v.window->changed();
    v.queue.runUntilIdle();
    v.window->isMiniaturized = false;
    v.window->changed();
    v.queue.runUntilIdle();
    EXPECT_EQ(v.backend->control, TimeControl::paused);
    v.player->toggle();
    v.queue.runUntilIdle();
    EXPECT_EQ(v.backend->control, TimeControl::playing);
    v.play(55);
    v.end();
    EXPECT_EQ(v.ended, 1);
}

TEST(GuideMacPlayer, WindowGoneForOneSecondIsReportedOnceAndAReturnWithinItIsNot) {
    Viewing back;
    back.start();
    back.play(5);
    back.player->windowChanged(nullptr);
    back.queue.runUntilIdle();
    EXPECT_EQ(back.backend->control, TimeControl::paused);
    back.wait(0.5);
    back.player->windowChanged(back.window);
    back.queue.runUntilIdle();
    // Runs well past the one-second limit counted from the departure, which shows that the return
    // cancelled the wait.
    back.wait(2);
    EXPECT_EQ(back.paneLeft, 0);
    EXPECT_EQ(back.backend->control, TimeControl::playing);
    EXPECT_EQ(back.window->observerCount(), 1u);

    Viewing gone;
    gone.start();
    gone.play(5);
    gone.player->windowChanged(nullptr);
    EXPECT_EQ(gone.window->observerCount(), 0u);
    gone.wait(0.999);
    EXPECT_EQ(gone.paneLeft, 0);
    // Crosses the limit at 1 s and runs on to 5.999 s; the report still comes once.
    gone.wait(5);
    EXPECT_EQ(gone.paneLeft, 1);
    EXPECT_EQ(gone.outcomes(), 0);
}

TEST(GuideMacPlayer, StopSilencesEveryCallback) {
    Viewing v;
    v.start();
    v.play(5);
    v.player->windowChanged(nullptr);  // a pending pane-left wait
    v.player->stop();
    EXPECT_FALSE(v.player->isPlaying());
    EXPECT_FALSE(v.backend->loaded);
    v.traces.clear();
    v.backend->becomeReady();
    v.backend->seek(50);
    v.backend->setRate(2.0f);
    v.backend->failWhilePlaying();
    v.backend->reachEnd();
    v.player->toggle();
    v.player->refreshVisibility();
    v.wait(5);
    v.queue.runUntilIdle();
    EXPECT_EQ(v.outcomes() + v.paneLeft, 0);
    EXPECT_TRUE(v.traces.empty());

    // Released without stop: queued events reach nothing.
    Viewing released;
    released.start();
    released.backend->seek(40);
    // Destroys the player together with the fake while the seek's event is still in the queue. The
    // backend pointer must not be used from here on.
    released.player.reset();
    released.queue.runUntilIdle();
    EXPECT_EQ(released.outcomes(), 0);
}

}  // namespace
}  // namespace tolvane
