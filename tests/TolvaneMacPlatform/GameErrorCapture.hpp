#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

// The GameError that `body` throws, or none when it returns.
template <typename F>
std::optional<GameError> failureOf(F&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const GameError& error) {
        return error;
    }
}

// The GameError that `body` throws. A body that returns fails the test and
// yields an invalid_package error with no detail.
template <typename F>
GameError thrown(F&& body) {
    if (auto error = failureOf(std::forward<F>(body))) return *error;
    ADD_FAILURE() << "nothing thrown";
    return GameError(GameErrorCode::invalidPackage, "");
}

}  // namespace tolvane
