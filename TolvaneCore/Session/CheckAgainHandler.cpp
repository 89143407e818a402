/*
 * Turns a press into at most one refresh and a result that can be shown. tap() first asks the
 * gate, refreshes with the mutex released, and then either resets the gate or records the failure
 * with the current time, from which later presses learn whether to wait.
 */
#include "TolvaneCore/Session/CheckAgainHandler.hpp"

#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"

namespace tolvane {

CheckAgainHandler::CheckAgainHandler(std::shared_ptr<RecorderSession> session,
                                     std::shared_ptr<const TimeSource> time)
    : session_(std::move(session)), time_(std::move(time)) {}

std::int64_t CheckAgainHandler::waitingMs() const {
    std::lock_guard lock(mutex_);
    return gate_.remainingMs(time_->elapsedMs());
}

CheckAgainHandler::Result CheckAgainHandler::tap(std::stop_token stop) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (gate_.isBlocked(time_->elapsedMs())) {
            return Result{Outcome::waiting, std::nullopt, gate_.remainingMs(time_->elapsedMs()),
                          nullptr};
        }
    }
    try {
        session_->refresh(stop);
        std::lock_guard lock(mutex_);
        gate_.reset();
        return Result{Outcome::refreshed, std::nullopt, 0, nullptr};
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        std::optional<UserMessage> message;
        // Wording the error may fail as well; the result then carries the error without a message.
        try {
            message = ErrorMapping::message(error);
        } catch (...) {
            hostkit::Log::failure("session", "a failed refresh could not be put into words",
                                  std::current_exception());
        }
        // Recording the error and reading the wait share one lock, so the result tells the pause
        // that this failure caused.
        std::lock_guard lock(mutex_);
        gate_.record(error, time_->elapsedMs());
        return Result{Outcome::failed, std::move(message), gate_.remainingMs(time_->elapsedMs()),
                      error};
    }
}

}  // namespace tolvane
