#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/ChildProcess.hpp"

int main(int argc, char** argv) {
    // A peer that closes a socket mid-transfer must show up as an error, not
    // kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (const auto status = tolvane::test::runChildIfAsked(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
