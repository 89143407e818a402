#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolvane {

// The awaited job did not finish in time.
struct BoundedWaitTimeout : std::runtime_error {
    BoundedWaitTimeout() : std::runtime_error("the operation did not finish in time") {}
};

namespace detail {
// Calls `onTimeout` on a shared timer thread after `seconds` (0 when negative).
void armBoundedWaitTimer(double seconds, std::function<void()> onTimeout);
}  // namespace detail

// Runs `job` on a thread of its own and waits at most `seconds` for it:
// returns its value, rethrows its exception, or throws BoundedWaitTimeout when
// the time runs out first. A job that outlives the wait is not cancelled; it
// runs to its end and then calls `late` (once, on the job's thread).
template <typename F>
std::invoke_result_t<F&> boundedWait(double seconds, std::function<void()> late, F&& job) {
    using R = std::invoke_result_t<F&>;
    struct Once {
        std::mutex mutex;
        bool taken = false;
        std::promise<R> promise;
    };
    auto once = std::make_shared<Once>();
    std::future<R> result = once->promise.get_future();
    std::thread([once, late = std::move(late), job = std::forward<F>(job)]() mutable {
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                value = true;
            } else {
                value = job();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock lock(once->mutex);
        if (once->taken) {
            lock.unlock();
            if (late) late();
            return;
        }
        once->taken = true;
        if (failure) {
            once->promise.set_exception(failure);
        } else if constexpr (std::is_void_v<R>) {
            once->promise.set_value();
        } else {
            once->promise.set_value(std::move(*value));
        }
    }).detach();
    detail::armBoundedWaitTimer(seconds, [once] {
        std::lock_guard lock(once->mutex);
        if (once->taken) return;
        once->taken = true;
        once->promise.set_exception(std::make_exception_ptr(BoundedWaitTimeout()));
    });
    return result.get();
}

}  // namespace tolvane
