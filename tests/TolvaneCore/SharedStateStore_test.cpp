// The app-group container, the shared state store, the broadcast lock and the name-only
// notifications, within one process.

#include "TolvaneCore/Broadcast/SharedStateStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "TolvaneCore/Broadcast/BroadcastLock.hpp"
#include "TolvaneCore/Broadcast/DarwinNotifications.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts handler calls and lets a test wait for a number of them.
class Wakeups {
public:
    // The returned function keeps a pointer to this object, so a Wakeups has to outlive the
    // observer that calls it. The tests declare it before the observer, which is then destroyed
    // first.
    std::function<void()> handler() {
        return [this] {
            std::lock_guard guard(lock_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Returns false if the count is not reached within 30 seconds. The count is a running total
    // that is not reset, and calls made before the wait are included, so a second wait on the same
    // object asks for 2, not 1.
    bool waitFor(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 30s, [&] { return count_ >= count; });
    }
    // Handlers run on the queue's thread, hence the lock even for a plain read.
    int count() {
        std::lock_guard guard(lock_);
        return count_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

// The members are built in this order, and the container and the notifications folder take their
// paths from the sandbox, so it has to stay first. Notifications live beside the container, not in
// it.
struct StoreTest : ::testing::Test {
    test::Sandbox sandbox;
    SharedContainer container{sandbox / "group"};
    fs::path notifications = sandbox / "notifications";
    SharedStateStore store{container, notifications};
};

// The rows fix the rule: surrounding blanks are trimmed, the prefix "group." is matched with its
// case, and a name such as "example.group." does not pass. Whatever fails, a missing or blank
// entry included, gives the built-in group.
TEST(AppGroupTest, PicksTheConfiguredGroupOnlyWhenItLooksLikeOne) {
    struct Row {
        std::optional<std::string> entry;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {std::nullopt, "group.com.tolvane.varirode"},
        {"group.example.study", "group.example.study"},
        {"  group.example.study\n", "group.example.study"},
        {"   ", "group.com.tolvane.varirode"},
        {"Group.example", "group.com.tolvane.varirode"},
        {"example.group.", "group.com.tolvane.varirode"},
    };
    for (const Row& row : rows) {
        // An unrelated key is present in each row, so the case without an entry is a map that
        // lacks the key, not an empty map.
        std::map<std::string, std::string> info{{"CFBundleIdentifier", "x"}};
        if (row.entry) info.emplace("TVAppGroup", *row.entry);
        EXPECT_EQ(AppGroup::configuredIdentifier(info), row.expected) << row.entry.value_or("-");
    }
}

TEST(AppGroupTest, ContainerIsAPrivateFolderOfOurOwnUnderTheDataHome) {
    test::Sandbox sandbox;
    XDGEnvironment env;
    env.home = sandbox.path().string();
    env.dataHome = (sandbox / "data").string();
    env.uid = ::geteuid();
    const auto container = SharedContainer::appGroup("group.com.tolvane.varirode", env);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->root, sandbox / "data" / "tolvane-app-groups" /
                                   "group.com.tolvane.varirode" / "Library" /
                                   "Application Support" / "Tolvane");
    struct stat info {};
    ASSERT_EQ(::stat(container->root.c_str(), &info), 0);
    // Masking with 0777 leaves the permission bits, since st_mode also carries the file type. 0700
    // means that group and others have no access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(container->lockPath(), container->root / "broadcast" / "extension.lock");
    // Appending an empty component gives the path a trailing separator. Path comparison tells
    // "sessions" from "sessions/", so the expected value needs it.
    EXPECT_EQ(container->sessionsRoot(), container->root / "sessions" / "");
    // The group name becomes one folder name below the data home. An empty name, a dot name or one
    // with a slash would lead to another folder, so no container is returned for it.
    for (const char* bad : {"", ".", "..", "group/../../x", "a/b"}) {
        EXPECT_FALSE(SharedContainer::appGroup(bad, env)) << bad;
    }
    EXPECT_FALSE(fs::exists(sandbox / "x"));
}

// Reading must work before anything was written: control and live fall back to their initial and
// idle values, a request to nothing. Neither the reads nor clearing an absent request may create
// the broadcast folder.
TEST_F(StoreTest, AnEmptyContainerReadsItsFallbacksAndCreatesNothing) {
    EXPECT_EQ(store.readControl(), BroadcastControl::initial());
    EXPECT_EQ(store.readLive(), BroadcastLiveState::idle());
    EXPECT_FALSE(store.readRequest());
    EXPECT_FALSE(store.isBroadcastAlive());
    EXPECT_FALSE(store.isBroadcastActive());
    store.clearRequest();
    EXPECT_FALSE(fs::exists(container.broadcastDir()));
}

TEST_F(StoreTest, WritesPrivateCompactFilesAndReadsThemBack) {
    RecordingRequest request =
        RecordingRequest::make("p-1", "Heron", "portrait", 1, 2, {}, std::nullopt, "1.0", "en", 3,
                               std::nullopt, std::nullopt, std::nullopt);
    store.writeRequest(request);
    EXPECT_EQ(store.readRequest(), request);
    struct stat info {};
    ASSERT_EQ(::stat(container.requestPath().c_str(), &info), 0);
    // The file is readable and writable by its owner alone, and the folder around it is closed to
    // others as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(container.broadcastDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The bytes on disk are exactly the encoded JSON, with no added spacing or final newline.
    EXPECT_EQ(test::Sandbox::read(container.requestPath()), request.toJSON().encoded());
    store.clearRequest();
    EXPECT_FALSE(store.readRequest());

    BroadcastLiveState live = BroadcastLiveState::idle();
    live.phase = BroadcastPhase::paused;
    live.updatedAtUnixMs = 42;
    // The second argument decides whether observers are notified; with false the state is written
    // silently.
    store.writeLive(live, false);
    EXPECT_EQ(store.readLive(), live);
}

// Four kinds of bad content: JSON cut short, valid JSON that is not an object, bytes that are not
// UTF-8, and a file one byte over the limit. The readers answer with their fallback instead of
// throwing, for live state and request alike.
TEST_F(StoreTest, DamagedOversizedOrForeignFilesReadAsTheFallback) {
    store.writeLive(BroadcastLiveState::idle(), false);
    for (const std::string& bytes :
         {std::string("{\"phase\":"), std::string("[1,2,3]"), std::string("\xff\xfe"),
          std::string(SharedStateStore::maxFileBytes + 1, ' ')}) {
        sandbox.write("group/broadcast/live.json", bytes);
        sandbox.write("group/broadcast/request.json", bytes);
        EXPECT_EQ(store.readLive(), BroadcastLiveState::idle());
        EXPECT_FALSE(store.readRequest());
    }
}

// The next number is one above the highest known from three places: the control file, the sends of
// this store object, and the number the extension reports as applied in the live state. The three
// parts of the test take these sources away or add them in turn.
TEST_F(StoreTest, ControlNumbersGrowAndNeverRestart) {
    EXPECT_EQ(store.sendControl("s-1", true, false, false),
              (BroadcastControl{1, "s-1", true, false}));
    EXPECT_EQ(store.sendControl("s-1", false, true, false).sequence, 2);
    EXPECT_EQ(store.readControl(), (BroadcastControl{2, "s-1", false, true}));

    // A damaged control file would restart numbering at 1, and the extension, which has
    // applied 2, would ignore every later command, a stop among them.
    sandbox.write("group/broadcast/control.json", "not json");
    // The file can no longer be read, but this object has sent 2 itself, so the result is 3.
    EXPECT_EQ(store.sendControl("s-1", false, true, false).sequence, 3);

    // A fresh process knows nothing of earlier sends; the extension's applied number counts.
    test::Sandbox other;
    SharedStateStore second(SharedContainer{other / "group"}, notifications);
    BroadcastLiveState live = BroadcastLiveState::idle();
    live.appliedControlSequence = 41;
    second.writeLive(live, false);
    // This store has no control file and no sends of its own. The live state says 41 was applied,
    // which gives 42.
    EXPECT_EQ(second.sendControl("s-2", false, false, false).sequence, 42);
}

TEST_F(StoreTest, ConcurrentSendsGetConsecutiveNumbers) {
    // Sized before the threads start, so each thread writes an element of its own and the vector
    // is not reallocated under them. Joining them all makes the numbers readable here without a
    // lock.
    std::vector<std::int64_t> numbers(10);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        threads.emplace_back(
            [&, i] { numbers[i] = store.sendControl("s", false, false, false).sequence; });
    }
    for (auto& thread : threads) thread.join();
    // A set drops repeats, so a number given out twice would leave fewer than ten entries and fail
    // the comparison, whatever order the threads ran in.
    EXPECT_EQ(std::set<std::int64_t>(numbers.begin(), numbers.end()),
              (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(store.readControl().sequence, 10);
}

TEST_F(StoreTest, AFailedWriteThrowsAndKeepsTheEarlierFile) {
    store.sendControl("s", false, false, false);
    const std::string before = test::Sandbox::read(container.controlPath());
    // A container whose root is a file: the "broadcast" folder cannot be made, so the write
    // fails before anything is replaced and nothing is posted.
    SharedStateStore broken(SharedContainer{sandbox / "file-not-folder"}, notifications);
    sandbox.write("file-not-folder", "x");
    // std::filesystem::filesystem_error derives from std::system_error, so this accepts a failure
    // from the filesystem library as well as one from a system call.
    EXPECT_THROW(broken.sendControl("s", false, true, true), std::system_error);
    EXPECT_THROW(broken.writeLive(BroadcastLiveState::idle(), false), std::system_error);
    EXPECT_EQ(test::Sandbox::read(container.controlPath()), before);
}

// Two conditions must hold together: somebody holds the broadcast lock, and the live state is in a
// phase that counts as running. The test first has the phase without the lock, then both, then the
// lock with phases that are over or not begun.
TEST_F(StoreTest, ActiveNeedsTheLockAndALiveOrStartingState) {
    BroadcastLiveState live = BroadcastLiveState::idle();
    live.phase = BroadcastPhase::recording;
    store.writeLive(live, false);
    EXPECT_FALSE(store.isBroadcastActive());  // an extension that died

    BroadcastLock lock(container.lockPath());
    ASSERT_TRUE(lock.tryAcquire());
    EXPECT_TRUE(store.isBroadcastAlive());
    EXPECT_TRUE(store.isBroadcastActive());
    for (BroadcastPhase phase : {BroadcastPhase::idle, BroadcastPhase::finished,
                                 BroadcastPhase::refused, BroadcastPhase::failed}) {
        live.phase = phase;
        store.writeLive(live, false);
        EXPECT_FALSE(store.isBroadcastActive()) << wireName(phase);
    }
    // Without the file the live state reads as idle, so a held lock alone does not make the
    // broadcast active.
    fs::remove(container.liveStatePath());
    EXPECT_FALSE(store.isBroadcastActive());
}

// Two lock objects on one path in one process stand for two holders. This needs a lock that
// belongs to the opened file; a lock owned by the process as a whole would let the second object
// in.
TEST_F(StoreTest, BroadcastLockExcludesOtherHoldersAndKeepsItsFile) {
    fs::create_directories(container.broadcastDir());
    const fs::path path = container.lockPath();
    EXPECT_FALSE(BroadcastLock::isHeldElsewhere(path));
    EXPECT_FALSE(fs::exists(path));  // the probe never creates it

    BroadcastLock first(path);
    BroadcastLock second(path);
    second.release();  // not held: nothing happens
    EXPECT_FALSE(second.isAcquired());
    ASSERT_TRUE(first.tryAcquire());
    // Acquiring again while holding the lock succeeds and changes nothing; one release further
    // down is enough to free it.
    EXPECT_TRUE(first.tryAcquire());
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_TRUE(BroadcastLock::isHeldElsewhere(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    first.release();
    EXPECT_FALSE(BroadcastLock::isHeldElsewhere(path));
    EXPECT_TRUE(second.tryAcquire());
    // The path must still name a file while the lock is held. A lock on a file that has been
    // unlinked would not keep out a process that opens the path afresh.
    EXPECT_TRUE(fs::exists(path));
}

// Each observer listens for one name and runs its handler on the given queue. The observers are
// declared after the queue, the counters and the thread id, so they are destroyed before the
// things their handlers use.
TEST_F(StoreTest, NotificationsWakeObserversOfTheirNameOnTheirQueue) {
    SerialQueue queue("test.notify");
    Wakeups control;
    Wakeups state;
    std::thread::id handlerThread;
    // The id is written on the queue's thread and read on the test's thread, so both go through
    // this lock.
    std::mutex threadLock;
    auto controlHandler = control.handler();
    DarwinObserver controlObserver(
        std::string(DarwinNotificationName::control), queue,
        [&] {
            {
                std::lock_guard guard(threadLock);
                handlerThread = std::this_thread::get_id();
            }
            controlHandler();
        },
        notifications);
    DarwinObserver stateObserver(std::string(DarwinNotificationName::state), queue, state.handler(),
                                 notifications);

    store.sendControl("s", false, false, false);  // no notify: nothing posted
    // The number is 2 because the silent send before it took 1. That send must leave no trace in
    // the count checked at the end.
    EXPECT_EQ(store.sendControl("s", true, false, true).sequence, 2);
    ASSERT_TRUE(control.waitFor(1));
    {
        std::lock_guard guard(threadLock);
        // sync returns the id of the thread that runs the queue's work, which must be the one the
        // handler saw.
        EXPECT_EQ(handlerThread, queue.sync([] { return std::this_thread::get_id(); }));
    }
    // A live state written with notification posts the state name, so it wakes the second observer
    // and leaves the control count at 1.
    store.writeLive(BroadcastLiveState::idle(), true);
    ASSERT_TRUE(state.waitFor(1));
    // Everything posted so far has been delivered once the queue has run what it holds.
    queue.sync([] {});
    EXPECT_EQ(control.count(), 1);
    EXPECT_EQ(state.count(), 1);
}

// Silence can't be waited for, so a second observer of the same name serves as witness. Once it
// has been woken and the queue has run empty, a call to the first observer would have been
// counted.
TEST_F(StoreTest, AnInvalidatedObserverHearsNothingMore) {
    SerialQueue queue("test.notify");
    Wakeups late;
    Wakeups witness;
    auto observer =
        std::make_unique<DarwinObserver>("study.late", queue, late.handler(), notifications);
    DarwinObserver other("study.late", queue, witness.handler(), notifications);
    observer->invalidate();
    observer->invalidate();  // twice: nothing more happens
    DarwinNotify::post("study.late", notifications);
    ASSERT_TRUE(witness.waitFor(1));
    queue.sync([] {});
    EXPECT_EQ(late.count(), 0);

    // Destroyed without invalidate: unregistered all the same.
    Wakeups destroyed;
    { DarwinObserver gone("study.gone", queue, destroyed.handler(), notifications); }
    // Registered after the first one is gone, on the same name. It shares the witness, which
    // already stands at 1, hence the wait for 2 below.
    DarwinObserver stillHere("study.gone", queue, witness.handler(), notifications);
    DarwinNotify::post("study.gone", notifications);
    ASSERT_TRUE(witness.waitFor(2));
    queue.sync([] {});
    EXPECT_EQ(destroyed.count(), 0);

    // Names that could step outside the folder are neither posted nor observed.
    DarwinNotify::post("../escape", notifications);
    // From the notifications folder, "../escape" would lead to this path in the sandbox.
    EXPECT_FALSE(fs::exists(sandbox / "escape"));
}

}  // namespace
}  // namespace tolvane
