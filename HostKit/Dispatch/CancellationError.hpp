#pragma once

#include <exception>
#include <stop_token>

namespace tolvane {

// Thrown when the task that awaited an operation was cancelled (its
// std::stop_token was asked to stop). Every layer maps it to "cancelled".
struct CancellationError final : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// Throws CancellationError when the token has been asked to stop.
inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError{};
}

}  // namespace tolvane
