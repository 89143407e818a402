/*
 * Runs queued closures and timers on one worker thread, with one mutex guarding the queues and
 * timer state. Producers add an entry under the lock and wake the worker, which releases the lock
 * while it runs each closure. Ready closures go first, so a due timer waits until that queue is
 * empty. Cancelling a timer works together with the loop through the live ids and the id now
 * running.
 */
#include "HostKit/Dispatch/SerialQueue.hpp"

#include <pthread.h>

#include <stdexcept>

namespace tolvane {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    // Held to the end of the constructor: run() first takes this mutex, so no closure can run
    // before threadId_ is set for isCurrent().
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
    // Linux keeps 15 bytes of a thread name; a longer name is cut rather than refused.
    ::pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == threadId_; }

void SerialQueue::checkNotCurrent() const {
    if (isCurrent())
        throw std::logic_error("sync on serial queue '" + name_ + "' from its own thread");
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(Clock::now() + delay, Delayed{std::move(task), 0, {}});
    }
    wake_.notify_one();
}

SerialQueue::Timer SerialQueue::scheduleRepeating(std::chrono::milliseconds interval,
                                                  Task handler) {
    if (interval <= std::chrono::milliseconds(0))
        throw std::invalid_argument("timer interval must be positive");
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimerId_++;
        liveTimers_[id] = true;
        delayed_.emplace(Clock::now() + interval, Delayed{std::move(handler), id, interval});
    }
    wake_.notify_one();
    return Timer(this, id);
}

void SerialQueue::Timer::cancel() {
    // A default-made, moved-from or already cancelled timer has no queue, so cancelling again does
    // nothing.
    if (queue_ == nullptr) return;
    queue_->cancelTimer(id_);
    queue_ = nullptr;
    id_ = 0;
}

void SerialQueue::cancelTimer(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // This stops a timer whose handler is running now: its entry is out of delayed_, so the loop
    // below can't find it, and run() puts it back only while the id is live.
    liveTimers_.erase(id);
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        it = it->second.timerId == id ? delayed_.erase(it) : std::next(it);
    }
    // From another thread, wait out a handler that is running right now; from the handler
    // itself, waiting would never end.
    if (!isCurrent()) timerDone_.wait(lock, [&] { return runningTimer_ != id; });
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!ready_.empty()) {
            auto task = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        // Reached only with ready_ empty, so closures already queued still run before the thread
        // ends, while delayed ones are dropped.
        if (stopping_) break;
        if (delayed_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = delayed_.begin()->first;
        const auto now = Clock::now();
        if (due > now) {
            // Any wake-up just restarts the loop, so a new closure, an earlier deadline or a stop
            // is noticed by reading the state afresh.
            wake_.wait_until(lock, due);
            continue;
        }
        // The node owns the entry from here, so the handler stays alive while unlocked even if it
        // cancels its own timer.
        auto node = delayed_.extract(delayed_.begin());
        auto& entry = node.mapped();
        if (entry.timerId == 0) {
            lock.unlock();
            entry.task();
            lock.lock();
            continue;
        }
        if (!liveTimers_.count(entry.timerId)) continue;
        runningTimer_ = entry.timerId;
        lock.unlock();
        entry.task();
        lock.lock();
        runningTimer_ = 0;
        timerDone_.notify_all();
        if (liveTimers_.count(entry.timerId)) {
            // Keep the phase; skip ticks that were missed while busy.
            auto next = due + entry.interval;
            const auto after = Clock::now();
            if (next <= after) {
                // Due at 100 with interval 10 and a handler ending at 135: next is 110, missed is
                // 25 / 10 + 1 = 3, and the timer fires again at 140.
                const auto missed = (after - next) / entry.interval + 1;
                next += missed * entry.interval;
            }
            node.key() = next;
            delayed_.insert(std::move(node));
        }
    }
}

}  // namespace tolvane
