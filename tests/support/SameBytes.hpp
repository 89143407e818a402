#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvane::test {

// Compares two byte strings of any size and, when they differ, says where instead of printing
// both: a diff of two stored objects of several MiB would take gigabytes to format.
inline ::testing::AssertionResult sameBytes(const std::string& actual,
                                            const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto mismatch =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; the first difference is at offset "
                                         << (mismatch.first - actual.begin());
}

}  // namespace tolvane::test
