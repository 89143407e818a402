#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

namespace tolvane::test {

// The code of the std::system_error that `call` throws. A call that returns
// fails the test and yields an empty code, which no refusal compares equal to.
inline std::error_code systemErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code();
    }
    ADD_FAILURE() << "no std::system_error";
    return {};
}

}  // namespace tolvane::test
