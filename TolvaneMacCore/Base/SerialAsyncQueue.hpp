#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "HostKit/Dispatch/SerialQueue.hpp"

namespace tolvane {

// Refused because the queue was closed.
struct QueueClosed : std::runtime_error {
    QueueClosed() : std::runtime_error("the queue is closed") {}
};

// Runs jobs strictly one after another in the order they were accepted, on a
// worker thread of its own, and can be closed for good with a last job. Every
// call is safe from any thread; `close` must not be called from one of the
// queue's own jobs (it waits for them).
class SerialAsyncQueue final {
public:
    explicit SerialAsyncQueue(std::string name) : queue_(std::move(name)) {}

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // False, and the job never runs, once the queue is closed. The job must
    // not throw.
    bool enqueue(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.async(std::move(job));
        return true;
    }

    // The job's value or exception, once it has run in turn; a job that throws
    // does not stop the ones after it. Throws QueueClosed at once when closed.
    template <typename F>
    std::future<std::invoke_result_t<F&>> submit(F&& job) {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        std::future<R> result = task->get_future();
        if (!enqueue([task] { (*task)(); })) throw QueueClosed();
        return result;
    }

    // Accepts nothing more, runs `finalJob` after every job accepted before,
    // and returns once it has run. A second close waits for the same last job
    // and ignores its own.
    void close(std::function<void()> finalJob = {}) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                closed_ = true;
                if (finalJob) queue_.async(std::move(finalJob));
            }
        }
        queue_.sync([] {});
    }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    SerialQueue queue_;
};

}  // namespace tolvane
