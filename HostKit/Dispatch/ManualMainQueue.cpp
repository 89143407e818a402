/*
 * Keeps pending tasks in a map ordered by due time and then by a running number, so the first
 * entry is the next to run. Both pumping methods take tasks through one locked pop and run them
 * unlocked.
 */
#include "HostKit/Dispatch/ManualMainQueue.hpp"

namespace tolvane {

void ManualMainQueue::post(Task task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }

void ManualMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    const auto due = now_ + std::max(delay, std::chrono::milliseconds(0));
    tasks_.emplace(std::pair{due, nextSequence_++}, std::move(task));
}

bool ManualMainQueue::popDue(std::chrono::milliseconds limit, Task& task) {
    std::lock_guard lock(mutex_);
    if (tasks_.empty() || tasks_.begin()->first.first > limit) return false;
    auto node = tasks_.extract(tasks_.begin());
    now_ = std::max(now_, node.key().first);
    task = std::move(node.mapped());
    return true;
}

std::size_t ManualMainQueue::runUntilIdle() {
    std::size_t ran = 0;
    Task task;
    while (popDue(now(), task)) {
        task();  // run unlocked: the task may post
        ++ran;
    }
    return ran;
}

std::size_t ManualMainQueue::advance(std::chrono::milliseconds delta) {
    const auto target = now() + std::max(delta, std::chrono::milliseconds(0));
    std::size_t ran = 0;
    Task task;
    while (popDue(target, task)) {
        task();
        ++ran;
    }
    std::lock_guard lock(mutex_);
    // Covers the time after the last task run: with tasks at 10 and 40 ms, advancing 25 ms from 0
    // runs the first and leaves the clock at 25.
    now_ = target;
    return ran;
}

std::chrono::milliseconds ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace tolvane
