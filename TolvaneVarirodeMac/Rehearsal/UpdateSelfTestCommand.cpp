/*
 * Runs the update model in a process without an event loop: BlockingMainQueue holds posted tasks
 * and runs them on the calling thread, and WaitingFlow stands in for the participant's session.
 * runIfRequested alternates a refresh of the model with a second of queue work until the model
 * finishes or asks to terminate, or the time limit passes.
 */
#include "TolvaneVarirodeMac/Rehearsal/UpdateSelfTestCommand.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Update/UpdateLaunchOptions.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// The main thread's queue for a process without an event loop: tasks run in
// `runUntil` on the thread that calls it.
class BlockingMainQueue final : public MainQueue {
public:
    void post(Task task) override { postAfter(std::chrono::milliseconds(0), std::move(task)); }
    void postAfter(std::chrono::milliseconds delay, Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back({Clock::now() + delay, std::move(task)});
        }
        wake_.notify_all();
    }
    // Runs due tasks until `deadline`.
    void runUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto due = tasks_.end();
            for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
                // Picks the earliest of the due tasks; the strict comparison keeps the first
                // posted one when two times are equal.
                if (it->first <= Clock::now() && (due == tasks_.end() || it->first < due->first)) {
                    due = it;
                }
            }
            if (due != tasks_.end()) {
                // The task is moved out and erased before the lock is released, because a running
                // task may post another, which locks the mutex and can invalidate iterators into
                // the deque.
                Task task = std::move(due->second);
                tasks_.erase(due);
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            // Tested when nothing is due, so tasks that are already due still run past the
            // deadline.
            if (Clock::now() >= deadline) return;
            wake_.wait_until(lock, deadline);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<Clock::time_point, Task>> tasks_;
};

// The participant waits on the permissions stage with nothing under way.
class WaitingFlow final : public RecorderUpdateModel::FlowView {
public:
    UpdateActivity updateActivity() const override { return {FlowStage::permissions, false}; }
    std::int64_t elapsedMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    }

private:
    Clock::time_point start_ = Clock::now();
};

}  // namespace

std::optional<int> UpdateSelfTestCommand::runIfRequested(const std::vector<std::string>& argv,
                                                         std::string_view bundleId) {
    if (!BuildMetadata::isDev(bundleId) || !UpdateLaunchOptions::parse(argv, bundleId).harness) {
        return std::nullopt;
    }
    auto queue = std::make_shared<BlockingMainQueue>();
    bool terminating = false;
    const std::vector<std::string> arguments(argv.begin(), argv.end());
    auto model = RecorderUpdateModel::make(RecorderUpdateModel::production(
        arguments, true, bundleId, queue, [&terminating] { terminating = true; }));
    auto flow = std::make_shared<WaitingFlow>();
    // The limit is tested once per pass: 600'000 ms at 1'000 ms or more a pass makes about 600
    // refreshes at most before the status is 1.
    const auto limit = Clock::now() + std::chrono::milliseconds(overallLimitMs);
    while (!terminating && !model->harnessFinished()) {
        if (Clock::now() >= limit) return 1;
        model->refresh(flow);
        queue->runUntil(Clock::now() + std::chrono::milliseconds(refreshIntervalMs));
    }
    // 0 says that the run came to its end; the result of the update is not examined here.
    return 0;
}

}  // namespace tolvane
