// The mobile recorder and its broadcast extension as two real processes: a recording request, a
// stop command and the live state travel through the shared store, woken by notifications, and
// the extension's lock tells whether it still runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TolvaneCore/Broadcast/BroadcastLock.hpp"
#include "TolvaneCore/Broadcast/DarwinNotifications.hpp"
#include "TolvaneCore/Broadcast/SharedStateStore.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Latest value seen by an observer's handler, with a wait for a condition on it.
template <class T>
class Mailbox {
public:
    void put(T value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
        changed_.notify_all();
    }
    template <class Predicate>
    std::optional<T> waitUntil(Predicate predicate, std::chrono::seconds limit = 30s) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, limit, [&] { return value_ && predicate(*value_); })) {
            return std::nullopt;
        }
        return value_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

int waitForExit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The extension's side: holds the lock, reports itself recording, waits for a stop command
// meant for its session, then reports itself finished. Exit status 0 when all went as planned.
[[noreturn]] void runExtension(const SharedStateStore& store, const std::filesystem::path& folder,
                               int go) {
    int status = 1;
    char byte = 0;
    if (::read(go, &byte, 1) == 1) {
        BroadcastLock lock(store.container().lockPath());
        SerialQueue queue("test.extension");
        Mailbox<BroadcastControl> commands;
        DarwinObserver observer(
            std::string(DarwinNotificationName::control), queue,
            [&] { commands.put(store.readControl()); }, folder);
        const auto request = store.readRequest();
        if (request && request->isFresh(request->armedAtUnixMs) && lock.tryAcquire()) {
            BroadcastLiveState live = BroadcastLiveState::idle();
            live.sessionId = "ext-1";
            live.participationId = request->participationId;
            live.phase = BroadcastPhase::recording;
            store.writeLive(live, true);
            const auto stop = commands.waitUntil([](const BroadcastControl& command) {
                return command.applies("ext-1", 0) && command.stopRequested;
            });
            if (stop) {
                live.phase = BroadcastPhase::finished;
                live.appliedControlSequence = stop->sequence;
                live.terminalReason = "user_stop";
                store.writeLive(live, true);
                status = 0;
            }
        }
    }
    ::_exit(status);
}

TEST(BroadcastProcessesTest, RequestStopAndLiveStateTravelBetweenProcesses) {
    test::Sandbox sandbox;
    const auto folder = sandbox / "notifications";
    const SharedStateStore store(SharedContainer{sandbox / "group"}, folder);
    store.writeRequest(RecordingRequest::make("p-7", "Heron", "landscape", 600'000, 0, {},
                                              std::nullopt, "1.0", "en", 1'000, std::nullopt,
                                              "ctx-7", std::nullopt));

    // Fork before this process starts any thread: a child forked beside running threads could
    // inherit a lock one of them held. The child waits on the pipe until the observer is set up.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        runExtension(store, folder, go[0]);
    }
    ::close(go[0]);

    SerialQueue queue("test.app");
    Mailbox<BroadcastLiveState> states;
    DarwinObserver observer(
        std::string(DarwinNotificationName::state), queue, [&] { states.put(store.readLive()); },
        folder);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);

    const auto recording = states.waitUntil(
        [](const BroadcastLiveState& s) { return s.phase == BroadcastPhase::recording; });
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->participationId, std::optional<std::string>("p-7"));
    EXPECT_TRUE(store.isBroadcastAlive());
    EXPECT_TRUE(store.isBroadcastActive());

    const BroadcastControl stop = store.sendControl("ext-1", false, true, true);
    const auto finished = states.waitUntil(
        [](const BroadcastLiveState& s) { return s.phase == BroadcastPhase::finished; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->appliedControlSequence, stop.sequence);

    const int status = waitForExit(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(store.isBroadcastAlive());
    EXPECT_FALSE(store.isBroadcastActive());
}

TEST(BroadcastProcessesTest, TheLockOfAKilledHolderIsReleased) {
    test::Sandbox sandbox;
    const SharedContainer container{sandbox / "group"};
    std::filesystem::create_directories(container.broadcastDir());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        BroadcastLock lock(container.lockPath());
        const char held = lock.tryAcquire() ? 'y' : 'n';
        static_cast<void>(::write(ready[1], &held, 1));
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');

    EXPECT_TRUE(BroadcastLock::isHeldElsewhere(container.lockPath()));
    BroadcastLock mine(container.lockPath());
    EXPECT_FALSE(mine.tryAcquire());

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const int status = waitForExit(child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(BroadcastLock::isHeldElsewhere(container.lockPath()));
    EXPECT_TRUE(std::filesystem::exists(container.lockPath()));
    EXPECT_TRUE(mine.tryAcquire());
}

}  // namespace
}  // namespace tolvane
