#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolvane {

// One named worker thread that runs closures one at a time in the order they were queued,
// plus one-shot and repeating timers on the same thread. Destruction runs the closures
// already queued, drops pending timers and joins the thread.
//
// A closure queued with `async` must not throw: an escaping exception ends the process, as
// it would on any thread. `sync` hands the closure's exception back to its caller.
class SerialQueue final {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // `name` names the thread (the kernel keeps its first 15 bytes).
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return name_; }
    // True on this queue's own thread.
    bool isCurrent() const;

    void async(Task task);
    void asyncAfter(std::chrono::milliseconds delay, Task task);

    // Runs `f` on the queue after everything queued before it and returns its result (or
    // rethrows its exception). Calling it from the queue's own thread would wait for itself
    // forever, so that throws std::logic_error instead.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& f) {
        using R = std::invoke_result_t<F&>;
        checkNotCurrent();
        auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto result = job->get_future();
        async([job] { (*job)(); });
        return result.get();
    }

    // A repeating timer: fires every `interval` from now until cancelled, on the queue's
    // thread. Ticks that fall due while the queue is busy are not stacked up: at most one runs
    // late, then the schedule continues from the original phase.
    class Timer final {
    public:
        Timer() = default;
        ~Timer() { cancel(); }
        Timer(Timer&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)), id_(std::exchange(other.id_, 0)) {}
        Timer& operator=(Timer&& other) noexcept {
            if (this != &other) {
                cancel();
                queue_ = std::exchange(other.queue_, nullptr);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        // Stops the timer. Once this returns the handler will not start again, and, called from
        // another thread, it is not running either.
        void cancel();
        bool active() const { return queue_ != nullptr; }

    private:
        friend class SerialQueue;
        Timer(SerialQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
        SerialQueue* queue_ = nullptr;
        std::uint64_t id_ = 0;
    };
    // The Timer must not outlive the queue.
    [[nodiscard]] Timer scheduleRepeating(std::chrono::milliseconds interval, Task handler);

private:
    struct Delayed {
        Task task;
        std::uint64_t timerId = 0;  // 0: one-shot
        std::chrono::milliseconds interval{0};
    };

    void run();
    void checkNotCurrent() const;
    void cancelTimer(std::uint64_t id);

    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable timerDone_;
    std::deque<Task> ready_;
    std::multimap<Clock::time_point, Delayed> delayed_;
    std::map<std::uint64_t, bool> liveTimers_;  // id -> exists (erased on cancel)
    std::uint64_t nextTimerId_ = 1;
    std::uint64_t runningTimer_ = 0;
    bool stopping_ = false;
    std::thread::id threadId_;
    std::thread thread_;
};

}  // namespace tolvane
