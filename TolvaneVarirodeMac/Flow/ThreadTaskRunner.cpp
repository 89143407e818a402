/*
 * Runs each piece of work on its own thread, tracked by a list slot whose done flag the thread
 * sets under lock_; the next start joins and drops such slots.
 */
#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"

#include <utility>

namespace tolvane {

ThreadTaskRunner::~ThreadTaskRunner() {
    std::list<Slot> slots;
    {
        std::lock_guard lock(lock_);
        // Joining happens outside the lock, as a finishing worker needs lock_ to set its flag.
        slots.swap(slots_);
    }
    for (auto& slot : slots) slot.thread.request_stop();
    // Each jthread joins as the list goes.
}

void ThreadTaskRunner::reapFinished() {
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->done) {
            it->thread.join();
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

void ThreadTaskRunner::start(Work work) {
    std::lock_guard lock(lock_);
    reapFinished();
    Slot& slot = slots_.emplace_back();
    slot.thread = std::jthread([this, &slot, work = std::move(work)](std::stop_token stop) {
        work(stop);
        std::lock_guard done(lock_);
        slot.done = true;
    });
}

}  // namespace tolvane
