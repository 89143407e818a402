// SIGTERM and SIGINT read through the signalfd instead of ending the process.

#include "HostKit/Signals/TerminationSignals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace tolvane::hostkit {
namespace {

using namespace std::chrono_literals;

TEST(TerminationSignals, SignalIsReadAndWakeupEndsTheWait) {
    // Blocked in this thread only; the signals below are sent to this thread alone, so no
    // other thread of the test program can take them with the default action.
    TerminationSignals::block();
    TerminationSignals signals;
    Wakeup idle;
    EXPECT_EQ(signals.wait(idle, 0ms), std::nullopt);

    for (const int number : {SIGTERM, SIGINT}) {
        ASSERT_EQ(::pthread_kill(::pthread_self(), number), 0);
        EXPECT_EQ(signals.wait(idle), number);
        EXPECT_EQ(signals.take(), std::nullopt) << "each signal is read once";
    }

    // Woken from another thread, with no signal pending: nothing.
    Wakeup done;
    std::thread other([&] { done.set(); });
    EXPECT_EQ(signals.wait(done), std::nullopt);
    other.join();

    // A signal pending together with the wakeup wins.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
    EXPECT_EQ(signals.wait(done), SIGTERM);
}

}  // namespace
}  // namespace tolvane::hostkit
