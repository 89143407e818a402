/*
 * Reduces recorder session states to changed send progress and hands it to the current handler.
 * Both methods share the handler and the last value under one mutex.
 */
#include "TolvaneMacPlatform/Platform/ProgressRelay.hpp"

namespace tolvane {

void ProgressRelay::recorderSessionDidChange(const RecorderSessionState& state) {
    if (state.operation != std::optional<RecorderOperation>(RecorderOperation::sending) ||
        !state.upload)
        return;
    std::optional<SendProgress::Retry> retry;
    if (state.upload->retry) {
        retry = SendProgress::Retry{state.upload->retry->attempt, state.upload->retry->total,
                                    state.upload->retry->waitSeconds};
    }
    const SendProgress progress(state.upload->percent, retry);  // clamps into 0...100
    Handler handler;
    {
        std::lock_guard guard(lock_);
        if (last_ == progress) return;
        last_ = progress;
        // Copied under the lock, so a concurrent setHandler cannot destroy the function while it
        // runs; the old handler may still get this value.
        handler = handler_;
    }
    if (handler) handler(progress);
}

void ProgressRelay::setHandler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
    last_.reset();
}

}  // namespace tolvane
