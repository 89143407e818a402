/*
 * Exercises the hand-pumped main queue, the thread-backed serial queue with its timers, and the
 * real and fake sleepers. The manual queue runs work only when the test pumps it and keeps its own
 * clock, so its tests can expect exact counts and times. The serial queue and the real sleeper run
 * against the steady clock, so their tests poll up to a deadline or allow wide margins. Handlers
 * capture locals by reference, which obliges each test to stop or drain the work before those
 * locals go away.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "HostKit/Dispatch/SerialQueue.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Lets `count` beats of a fresh timer of `interval` go by on `queue`. A timer of that interval
// scheduled earlier on the same queue is due before each of these beats, so one still alive
// would have fired at least `count - 1` times meanwhile, however slow the machine. False when
// the beats do not come within 20 s.
bool letBeatsGoBy(SerialQueue& queue, std::chrono::milliseconds interval, int count) {
    // Atomic because the queue's thread increments it while this thread polls.
    std::atomic<int> beats = 0;
    auto witness = queue.scheduleRepeating(interval, [&] { ++beats; });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (beats < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    witness.cancel();
    // The queue runs one job at a time in order, so once this empty job has returned, a beat
    // already under way has finished and cannot touch the local counter after the function
    // returns.
    queue.sync([] {});
    return beats >= count;
}

TEST(ManualMainQueue, RunsNothingUntilPumpedThenInOrder) {
    ManualMainQueue queue;
    std::vector<std::string> log;
    queue.post([&] {
        log.push_back("a");
        queue.post([&] { log.push_back("c"); });  // posted while running: same pump
    });
    queue.post([&] { log.push_back("b"); });
    EXPECT_TRUE(log.empty());
    // Two, not three: "c" is posted only when the first job runs.
    EXPECT_EQ(queue.pendingCount(), 2u);
    EXPECT_EQ(queue.runUntilIdle(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(queue.now(), 0ms);
}

TEST(ManualMainQueue, DelayedPostsRunInVirtualTime) {
    ManualMainQueue queue;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> log;
    // The label is copied because the parameter is gone by the time the job runs. The clock is
    // read inside the job, so the log holds the time of running, not of posting.
    auto note = [&](std::string what) {
        return [&, what] { log.emplace_back(what, queue.now()); };
    };
    queue.postAfter(300ms, note("late"));
    queue.postAfter(100ms, note("early"));
    // Due at the same moment as "early", so the order of posting decides.
    queue.postAfter(100ms, note("early-second"));
    // A negative delay counts as due at once: this is the single job that runUntilIdle runs below
    // without moving the clock.
    queue.postAfter(-5ms, note("now"));
    queue.postAfter(150ms, [&] {
        log.emplace_back("chain", queue.now());
        queue.postAfter(100ms, note("chained"));  // due at 250 ms, inside the same advance
    });

    EXPECT_EQ(queue.runUntilIdle(), 1u);
    EXPECT_EQ(queue.advance(99ms), 0u);
    // Runs early, early-second, chain and chained. Each one sees its own due time as now(), 100 ms
    // for "early", although the advance ends at 299 ms.
    EXPECT_EQ(queue.advance(200ms), 4u);  // to 299 ms
    EXPECT_EQ(queue.now(), 299ms);
    EXPECT_EQ(queue.advance(1ms), 1u);
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
        {"now", 0ms},     {"early", 100ms},   {"early-second", 100ms},
        {"chain", 150ms}, {"chained", 250ms}, {"late", 300ms}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualMainQueue, AcceptsPostsFromOtherThreads) {
    ManualMainQueue queue;
    std::atomic<int> ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) queue.post([&] { ++ran; });
        });
    }
    // Joining first means all 4 x 100 posts are in before the pump, which makes the exact count
    // fair.
    for (auto& p : posters) p.join();
    EXPECT_EQ(queue.runUntilIdle(), 400u);
    EXPECT_EQ(ran, 400);
}

TEST(SerialQueue, RunsFIFOOnOneNamedThread) {
    SerialQueue queue("tolvane.writer.queue");
    // Neither vector has a lock: only the queue's thread writes to them, and the sync below
    // returns after the hundred jobs, before this thread reads.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    const auto name = queue.sync([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    EXPECT_EQ(name, "tolvane.writer.");  // the kernel's 15 bytes
    // Must hold before the loop indexes the vector and front() is called.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueue, SyncReturnsValuesAndExceptionsAndRefusesItsOwnThread) {
    SerialQueue queue("sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    // The exception is thrown on the queue's thread and has to come out of sync on the calling
    // one.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_FALSE(queue.isCurrent());
    // A sync from the queue's own thread would wait for a job that cannot start until the current
    // one ends. It must throw std::logic_error instead, and returning isCurrent() shows that the
    // refusal happened on that thread.
    const bool refused = queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            return queue.isCurrent();
        }
        return false;
    });
    EXPECT_TRUE(refused);
}

TEST(SerialQueue, DestructionRunsWhatWasQueued) {
    std::atomic<int> ran = 0;
    {
        SerialQueue queue("drain");
        // Keeps the thread busy so that the ten jobs are still waiting when the queue is destroyed
        // at the end of the block.
        queue.async([] { std::this_thread::sleep_for(20ms); });
        for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
        // Adding 1000 makes a wrongly run delayed job unmistakable: the total would be 1010, not
        // 10.
        queue.asyncAfter(10s, [&] { ran += 1000; });  // dropped, never waited for
    }
    EXPECT_EQ(ran, 10);
}

TEST(SerialQueue, TimersFireUntilCancelled) {
    SerialQueue queue("timers");
    std::atomic<int> ticks = 0;
    std::atomic<bool> once = false;
    queue.asyncAfter(5ms, [&] { once = true; });
    auto timer = queue.scheduleRepeating(5ms, [&] { ++ticks; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Ends as soon as three ticks and the one-shot have been seen; the 5 s limit only keeps a
    // broken timer from hanging the test.
    while ((ticks < 3 || !once) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(once);
    timer.cancel();
    EXPECT_FALSE(timer.active());
    const int after = ticks;
    queue.sync([] {});
    ASSERT_TRUE(letBeatsGoBy(queue, 5ms, 6));
    EXPECT_EQ(ticks, after);
}

TEST(SerialQueue, TimerCanCancelItselfAndDestructorCancels) {
    SerialQueue queue("self-cancel");
    std::atomic<int> ticks = 0;
    // Declared before scheduling because the handler refers to it by reference in order to cancel
    // its own timer.
    SerialQueue::Timer timer;
    std::atomic<bool> armed = false;  // the handle is assigned before the handler may touch it
    timer = queue.scheduleRepeating(2ms, [&] {
        if (!armed) return;
        // Cancels from inside the handler, so cancel must not wait for the running handler to
        // finish, or it would wait for itself.
        if (++ticks == 2) timer.cancel();
    });
    armed = true;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ticks < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(letBeatsGoBy(queue, 2ms, 10));
    EXPECT_EQ(ticks, 2);

    std::atomic<int> scoped = 0;
    {
        // The handle goes away at the closing brace, and that alone has to stop the timer.
        auto t = queue.scheduleRepeating(1ms, [&] { ++scoped; });
    }
    ASSERT_TRUE(letBeatsGoBy(queue, 1ms, 10));
    EXPECT_EQ(scoped, 0);
}

TEST(Sleeper, RealSleeperWaitsOrStopsAtOnce) {
    RealSleeper sleeper;
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleeper.sleep(20ms, source.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // Requests the stop from another thread while this one is in the 30 s sleep below.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    const auto cancelStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleeper.sleep(30s, source.get_token()));
    // The limit is loose enough for a slow machine yet far below 30 s, so passing it shows that
    // the stop cut the sleep short.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelStart, 5s);
    EXPECT_FALSE(sleeper.sleep(30s, source.get_token()));  // already stopped: no wait at all
}

TEST(Sleeper, FakeSleeperRecordsAndLetsTheTestAct) {
    FakeSleeper sleeper;
    std::stop_source source;
    std::chrono::milliseconds virtualClock{0};
    // The virtual clock reaches 1000, 2500 and then 3500 ms. The third call crosses 3 s and stops
    // the source, so that sleep is recorded but returns false; the fourth never reaches this hook,
    // which leaves the clock at 3500 ms.
    sleeper.onSleep = [&](std::chrono::milliseconds d) {
        virtualClock += d;
        if (virtualClock >= 3s) source.request_stop();
    };
    EXPECT_TRUE(sleeper.sleep(1s, source.get_token()));
    EXPECT_TRUE(sleeper.sleep(1500ms, source.get_token()));
    EXPECT_FALSE(sleeper.sleep(1s, source.get_token()));  // stopped from the hook
    EXPECT_FALSE(sleeper.sleep(1s, source.get_token()));  // already stopped: not recorded
    EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1500ms, 1s}));
    EXPECT_EQ(virtualClock, 3500ms);
}

}  // namespace
}  // namespace tolvane
