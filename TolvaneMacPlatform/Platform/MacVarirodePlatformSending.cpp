/*
 * Sends the recordings of one scope and settles which error the caller hears. `deliver` wraps
 * `send`, which folds session errors into PlatformError and clears local media after a receipt;
 * `deliver` then looks for a refused access code and otherwise turns the outcome into facts.
 */
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"

namespace tolvane {

SendOutcome MacVarirodePlatform::send(const GameScope& scope, bool isOnboarding,
                                      const std::function<void()>& onCleanupFailure,
                                      std::stop_token stop) {
    SendOutcome outcome;
    try {
        outcome = session_->send(
            RecordingBinding{scope.participationId, scope.recordingContextId, isOnboarding}, stop);
    } catch (const PlatformError&) {
        throw;
    } catch (...) {
        throw PlatformError::from(std::current_exception());
    }
    if (outcome.receipt && clipStore_) {
        const RecorderSessionState state = session_->state();
        // Only the media of the scope that was sent: the session may have
        // moved on to another context while the send ran.
        if (state.view && state.view->participationId == scope.participationId &&
            state.view->recordingContextId == scope.recordingContextId) {
            // A failed cleanup only triggers the callback, if there is one; the outcome of the
            // send stands.
            if (!clipStore_->afterReceipt(*state.view) && onCleanupFailure) onCleanupFailure();
        }
    }
    return outcome;
}

DeliveryFacts MacVarirodePlatform::deliver(const GameScope& scope, bool isOnboarding,
                                           const std::function<void()>& onCleanupFailure,
                                           std::stop_token stop) {
    SendOutcome outcome;
    try {
        outcome = send(scope, isOnboarding, onCleanupFailure, stop);
    } catch (const FeedbackSendRefused&) {
        throw;
    } catch (const PlatformError& error) {
        // These two already name the problem with the code and pass unchanged. For any other
        // failure a stored refusal is the better explanation and replaces it.
        if (error.is<PlatformError::WrongPlatform>() || error.is<PlatformError::CodeReplaced>())
            throw;
        if (auto refusal = feedbackRefusal()) throw FeedbackSendRefused(std::move(*refusal));
        throw;
    }
    // A refusal wins even after a successful upload; the recordings stay uploaded.
    if (auto refusal = feedbackRefusal()) throw FeedbackSendRefused(std::move(*refusal));
    const auto result = facts(outcome.uploaded, outcome.minimumReached);
    if (!result) throw PlatformError::failed();
    return *result;
}

}  // namespace tolvane
