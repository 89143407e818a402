#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane::test {

// The APIError that `call` throws. A call that returns fails the test and
// yields APIError("none"), which no real refusal carries, so the caller's
// comparison fails too instead of passing on a default value.
inline APIError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const APIError& error) {
        return error;
    }
    ADD_FAILURE() << "no APIError";
    return APIError("none");
}

}  // namespace tolvane::test
