#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane::test {

// A serial queue on its own thread that lets the feeder wait until the
// writer has caught up: with waitBelow(limit) a test or benchmark gives
// frames as fast as the writer takes them without queueing gigabytes of
// pixels. The destructor runs what is queued, then joins.
class ThrottledQueue {
public:
    ThrottledQueue() : thread_([this] { run(); }) {}
    ~ThrottledQueue() {
        {
            std::lock_guard g(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ThrottledQueue(const ThrottledQueue&) = delete;
    ThrottledQueue& operator=(const ThrottledQueue&) = delete;

    void enqueue(std::function<void()> job) {
        std::lock_guard g(mutex_);
        jobs_.push_back(std::move(job));
        wake_.notify_all();
    }
    // Blocks until fewer than `limit` jobs are waiting or running.
    void waitBelow(std::size_t limit) {
        std::unique_lock g(mutex_);
        wake_.wait(g, [&] { return jobs_.size() < limit; });
    }

private:
    void run() {
        std::unique_lock g(mutex_);
        for (;;) {
            wake_.wait(g, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            g.unlock();
            job();
            job = nullptr;
            g.lock();
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tolvane::test
