#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "TolvaneCore/Base/RetryAfterGate.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneCore/Base/UserMessage.hpp"

namespace tolvane {

class RecorderSession;

// One press of a check-again control: re-reads the enrollment through the
// session unless an earlier failure asked for a pause. An actor: the gate is
// guarded by a mutex that is released while the refresh runs, so a second
// press meanwhile reaches the session and is refused there.
class CheckAgainHandler final {
public:
    enum class Outcome { refreshed, failed, waiting };

    struct Result {
        Outcome outcome = Outcome::refreshed;
        std::optional<UserMessage> message;  // after a failure
        std::int64_t disabledForMs = 0;      // from now; never negative
        std::exception_ptr error;            // of the failed refresh
    };

    CheckAgainHandler(std::shared_ptr<RecorderSession> session,
                      std::shared_ptr<const TimeSource> time);

    std::int64_t waitingMs() const;
    // Never throws.
    Result tap(std::stop_token stop = {}) noexcept;

private:
    const std::shared_ptr<RecorderSession> session_;
    const std::shared_ptr<const TimeSource> time_;
    mutable std::mutex mutex_;
    RetryAfterGate gate_;
};

}  // namespace tolvane
