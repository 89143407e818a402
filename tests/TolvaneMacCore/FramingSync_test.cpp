/*
 * Drives four concurrency helpers by hand: a retry state machine for the capture framing, a gate
 * that holds or drops frames, a job queue and a wait with a limit. The first two take the current
 * time as an argument, so their tests pick exact instants and never sleep. The framing tests
 * report an outcome and then ask next() what to do at a given moment; the gate tests offer frames
 * and then poll or release. The queue and wait tests use real threads, held in place by latches,
 * so the order of events is set by the test and not by the scheduler.
 */
#include "TolvaneMacCore/Capture/FramingSync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TolvaneMacCore/Base/BoundedWait.hpp"
#include "TolvaneMacCore/Base/SerialAsyncQueue.hpp"
#include "TolvaneMacCore/Capture/FrameGate.hpp"

namespace tolvane {
namespace {

// The two windows differ only in the x of the first rectangle, 0 against 50, which is enough for
// the state machine to see a wish that is not applied.
const CaptureFraming windowA{11, 1, {0, 0, 800, 600}, {240, 0, 1440, 1080}, false};
const CaptureFraming windowB{11, 1, {50, 0, 800, 600}, {240, 0, 1440, 1080}, false};
const CaptureFraming wholeOne = CaptureFraming::wholeDisplay({1, {0, 0, 1920, 1080}}, {1920, 1080});

using Step = FramingSync::Step;
const Step idle = FramingSync::Idle{};
const Step fallback = FramingSync::Fallback{};
Step apply(const CaptureFraming& framing) { return FramingSync::Apply{framing}; }

TEST(FramingSync, BacksOffThenFallsBackAfterFourFailures) {
    FramingSync sync(windowA);
    EXPECT_EQ(sync.next(0), idle) << "in step";
    sync.want(windowB);
    EXPECT_EQ(sync.next(0), apply(windowB));
    // Failures at 0, 0.25, 0.75, 1.75; each next attempt exactly when allowed.
    const std::vector<std::pair<double, double>> attempts = {
        {0, 0.25}, {0.25, 0.75}, {0.75, 1.75}, {1.75, 3.75}};
    for (const auto& [failedAt, nextAt] : attempts) {
        sync.didFail(failedAt, false);
        // The times are sums of binary fractions, so nextAt equals the computed retry time
        // exactly; probing 0.01 earlier shows that the wait is not cut short.
        EXPECT_EQ(sync.next(nextAt - 0.01), idle) << failedAt;
        const Step expected = failedAt < 1.75 ? apply(windowB) : fallback;
        EXPECT_EQ(sync.next(nextAt), expected) << "retryAt equal to now applies; " << failedAt;
    }
    EXPECT_EQ(sync.failures(), 4);
    // The fallback taking effect does not drop the wish for windowB. It sets the next try 2 s
    // later, 3.75 + 2 = 5.75, so 5.74 is still too early.
    sync.didFallback(wholeOne, 3.75);
    EXPECT_EQ(sync.next(5.74), idle);
    // While degraded on the filter's display, the wish is retried every 2 s.
    for (double now : {5.75, 7.75, 9.75}) {
        EXPECT_EQ(sync.next(now), apply(windowB)) << now;
        sync.didFail(now, false);
        // The count stops at 5 however often the retry fails, and the delay stays at 2 s with it.
        EXPECT_EQ(sync.failures(), 5);
    }
    // Success resets the count and leaves wish and applied framing equal, so nothing is due at any
    // later time.
    sync.didApply(windowB);
    EXPECT_EQ(sync.failures(), 0);
    EXPECT_EQ(sync.next(10), idle);
}

// Checks the delay for each failure count on its own. The repeated last row shows both the count
// and the delay standing still at their ceiling.
TEST(FramingSync, FailureBackoffTable) {
    const std::vector<std::pair<int, double>> table = {{1, 0.25}, {2, 0.5}, {3, 1.0},
                                                       {4, 2.0},  {5, 2.0}, {5, 2.0}};
    FramingSync sync(wholeOne);
    sync.want(windowA);
    double now = 0;
    for (const auto& [failures, delay] : table) {
        sync.didFail(now, true);  // fallback attempts never trigger a fallback step
        EXPECT_EQ(sync.failures(), failures);
        EXPECT_EQ(sync.next(now + delay - 0.001), idle) << failures;
        EXPECT_EQ(sync.next(now + delay), apply(windowA)) << failures;
        // The next failure is reported at the very moment the retry was allowed, so each delay is
        // measured from the latest failure and not from the start.
        now += delay;
    }
}

// After a time-out nobody knows which framing is in force, so the applied value is cleared. One
// time-out is enough for a fallback, where ordinary failures need four.
TEST(FramingSync, TimeoutsAndLateCompletions) {
    FramingSync sync(windowA);
    sync.want(windowB);
    sync.didTimeout(0, false);
    EXPECT_FALSE(sync.applied().has_value());
    EXPECT_EQ(sync.next(0.2), idle);
    EXPECT_EQ(sync.next(0.25), fallback) << "a time-out goes straight to the fallback";
    // The fallback attempt itself timed out, which the flag true says. The count goes to 5, the
    // wait is 0.25 + 2 = 2.25, and the wish is tried next instead of another fallback.
    sync.didTimeout(0.25, true);
    EXPECT_EQ(sync.failures(), 5);
    EXPECT_EQ(sync.next(2.2), idle);
    EXPECT_EQ(sync.next(2.25), apply(windowB));

    // A late completion forces a re-apply even of the framing that was applied.
    FramingSync late(windowA);
    late.lateCompletion();
    EXPECT_TRUE(late.refreshRequested());
    EXPECT_EQ(late.next(0), apply(windowA));
    // A successful apply also clears the refresh request; otherwise next() would hand out the same
    // framing again and again.
    late.didApply(windowA);
    EXPECT_EQ(late.next(0), idle);

    // A refresh alone re-applies; a filter switch forgets what was applied.
    FramingSync refresh(windowA);
    refresh.requestRefresh();
    EXPECT_EQ(refresh.next(0), apply(windowA));
    // The new filter has not been given any framing yet, so the old value must not count as
    // applied.
    refresh.filterSwitched(2);
    EXPECT_EQ(refresh.filterDisplayID(), 2u);
    EXPECT_FALSE(refresh.applied().has_value());
}

TEST(FramingSync, FallbackOnAnotherDisplayIsNotTheDegradedState) {
    FramingSync sync(CaptureFraming::wholeDisplay({2, {1920, 0, 1920, 1080}}, {1920, 1080}));
    sync.filterSwitched(1);  // the filter moved; the whole display of 2 is no longer applied
    sync.want(windowA);
    // All four failures fall at time 0, so the longest wait ends at 2 and time 10 is well past it.
    // With nothing applied on display 1, the state machine still owes a fallback.
    for (int i = 0; i < 4; ++i) sync.didFail(0, false);
    EXPECT_EQ(sync.next(10), fallback);
}

using Gate = FrameGate<std::string>;
// Gate times are whole nanoseconds. The tests also pass this value as the longest time a gate may
// stay closed.
constexpr std::int64_t second = 1'000'000'000;

// Turns an output into a pair, so that one comparison checks the frame and its timestamp; no
// output stays nullopt.
std::optional<std::pair<std::string, std::int64_t>> out(std::optional<Gate::Output> output) {
    if (!output) return std::nullopt;
    return std::pair{output->frame, output->ptsNs};
}

// The middle argument is the frame's timestamp and the last one the current time. After 100 went
// out, 100 and 90 are dropped although the clock moves on, and 101 passes.
TEST(FrameGate, OpenGateDeliversStrictlyIncreasingTimestamps) {
    Gate gate(second);
    EXPECT_EQ(out(gate.offer("a", 100, 100)), (std::pair<std::string, std::int64_t>{"a", 100}));
    EXPECT_FALSE(gate.offer("same", 100, 110).has_value()) << "equal timestamp dropped";
    EXPECT_FALSE(gate.offer("older", 90, 120).has_value());
    EXPECT_EQ(out(gate.offer("b", 101, 130)), (std::pair<std::string, std::int64_t>{"b", 101}));
}

// While closed for a resume the gate keeps one frame, the latest offered, even if its timestamp
// lies below the last delivered one. On release the timestamp is raised to the close time: 450
// becomes 1000, which is also above the 500 sent before.
TEST(FrameGate, ResumeHoldKeepsTheNewestFrameAndReleasesItNotBeforeTheClose) {
    Gate gate(second);
    ASSERT_TRUE(gate.offer("before", 500, 500).has_value());
    gate.close(Gate::Reason::resume, 1000);
    EXPECT_FALSE(gate.offer("old", 400, 1001).has_value());
    EXPECT_FALSE(gate.offer("newest", 450, 1002).has_value());
    EXPECT_TRUE(gate.hasRetained());
    EXPECT_FALSE(gate.poll(1003).has_value()) << "still closed";
    EXPECT_EQ(out(gate.release(Gate::Reason::resume, 1004)),
              (std::pair<std::string, std::int64_t>{"newest", 1000}));
    EXPECT_FALSE(gate.poll(1005).has_value()) << "delivered once";

    // A retained frame whose timestamp equals the last one leaves 1 ns later.
    Gate equal(second);
    ASSERT_TRUE(equal.offer("first", 2000, 2000).has_value());
    equal.close(Gate::Reason::resume, 10);
    EXPECT_FALSE(equal.offer("held", 2000, 11).has_value());
    EXPECT_EQ(out(equal.release(Gate::Reason::resume, 12)),
              (std::pair<std::string, std::int64_t>{"held", 2001}));
}

TEST(FrameGate, HoldsLapseAndFilterSwitchesDropFrames) {
    Gate gate(second);
    gate.close(Gate::Reason::resume, 0);
    EXPECT_FALSE(gate.offer("held", 10, 10).has_value());
    EXPECT_TRUE(gate.isClosed());
    // Closed at 0 with a hold of one second, the gate counts as open at exactly one second. The
    // frame keeps its timestamp 10, as that is already after the close.
    EXPECT_EQ(out(gate.poll(second)), (std::pair<std::string, std::int64_t>{"held", 10}))
        << "opens by itself at close + maxHold";
    EXPECT_FALSE(gate.isClosed());

    // A frame offered after the gate opened goes out itself; the kept one is discarded.
    gate.close(Gate::Reason::resume, 2 * second);
    EXPECT_FALSE(gate.offer("kept", 2 * second + 1, 2 * second + 1).has_value());
    EXPECT_EQ(out(gate.offer("fresh", 3 * second + 5, 3 * second + 5)),
              (std::pair<std::string, std::int64_t>{"fresh", 3 * second + 5}));
    EXPECT_FALSE(gate.poll(3 * second + 6).has_value());

    // During a filter switch everything is dropped, also what a resume kept.
    gate.close(Gate::Reason::resume, 4 * second);
    EXPECT_FALSE(gate.offer("kept", 4 * second + 1, 4 * second + 1).has_value());
    // The gate tracks its reasons separately: this second close discards the kept frame at once,
    // and releasing it later leaves the resume hold in force. The times stay within a second of
    // the first close, so no hold lapses by itself here.
    gate.close(Gate::Reason::filterSwitch, 4 * second + 2);
    EXPECT_FALSE(gate.hasRetained());
    EXPECT_FALSE(gate.offer("switching", 4 * second + 3, 4 * second + 3).has_value());
    EXPECT_FALSE(gate.hasRetained());
    EXPECT_FALSE(gate.release(Gate::Reason::filterSwitch, 4 * second + 4).has_value());
    EXPECT_TRUE(gate.isClosed()) << "the resume still holds";
    EXPECT_FALSE(gate.release(Gate::Reason::resume, 4 * second + 5).has_value());
    EXPECT_FALSE(gate.isClosed());
}

// A latch the tests open when they choose.
class Latch {
public:
    void open() {
        // The flag changes under the mutex, so a waiter that has just found it false cannot miss
        // the notification before it sleeps. Notifying under the lock also keeps that waiter from
        // returning until notify_all is done.
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a latch opened before anyone waits.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(SerialAsyncQueue, RunsJobsInOrderAndClosesWithALastJob) {
    SerialAsyncQueue queue("test.serial");
    std::vector<int> order;  // touched only by the queue's jobs, read after close
    Latch gate;
    // The first job blocks on the latch, so the two later ones are queued behind it before
    // anything has run.
    ASSERT_TRUE(queue.enqueue([&] {
        gate.wait();
        order.push_back(1);
    }));
    std::future<int> failing = queue.submit([&]() -> int {
        order.push_back(2);
        throw std::runtime_error("job failed");
    });
    std::future<int> value = queue.submit([&] {
        order.push_back(3);
        return 42;
    });
    // The latch must open before the first get(): the queue runs one job at a time, and waiting
    // for a later result first would hang.
    gate.open();
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(value.get(), 42) << "a failing job does not stop the chain";

    std::atomic<int> finals = 0;
    // Two threads close at the same time and either may win, so both pass the same counting job
    // and only the total is checked.
    std::thread other([&] { queue.close([&] { ++finals; }); });
    queue.close([&] { ++finals; });
    other.join();
    EXPECT_EQ(finals.load(), 1) << "only the first close's last job runs";
    EXPECT_TRUE(queue.isClosed());
    // After the close enqueue reports refusal by its return value, whereas submit throws. The
    // missing 9 in the final order shows the refused job did not run.
    EXPECT_FALSE(queue.enqueue([&] { order.push_back(9); }));
    EXPECT_THROW(queue.submit([] { return 0; }), QueueClosed);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedWait, ReturnsTheValueTheErrorOrTimesOutAndReportsTheLateEnd) {
    // The arguments are the limit, a callback for a job that ends too late, and the job. An empty
    // callback is accepted, and the job's own exception reaches the caller.
    EXPECT_EQ(boundedWait(30, {}, [] { return 7; }), 7);
    EXPECT_THROW(boundedWait(30, {}, []() -> int { throw std::logic_error("no"); }),
                 std::logic_error);

    // Shared with the job's thread, which may outlive this test's frame by a moment.
    struct Late {
        Latch finishJob;
        Latch lateCalled;
        std::atomic<int> count = 0;
    };
    // Both lambdas capture the pointer by value, so the latches live as long as the job's thread
    // needs them.
    const auto late = std::make_shared<Late>();
    EXPECT_THROW(boundedWait(
                     0.01,
                     [late] {
                         // Counting comes before opening the latch; the test wakes on that latch
                         // and must then read 1.
                         ++late->count;
                         late->lateCalled.open();
                     },
                     [late] {
                         late->finishJob.wait();
                         return 1;
                     }),
                 BoundedWaitTimeout);
    EXPECT_EQ(late->count.load(), 0) << "the job is still running";
    late->finishJob.open();
    late->lateCalled.wait();
    EXPECT_EQ(late->count.load(), 1);

    // A negative time counts as 0: a job that waits loses at once.
    const auto never = std::make_shared<Latch>();
    EXPECT_THROW(boundedWait(-5, {}, [never] { never->wait(); }), BoundedWaitTimeout);
    // Lets the abandoned job finish, since otherwise its thread would stay blocked for the rest of
    // the test process.
    never->open();
}

}  // namespace
}  // namespace tolvane
