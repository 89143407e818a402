#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/LocalPlatformProcess.hpp"

namespace tolvane::test {

// A suite that shares one loopback platform: started before the suite's first
// test (a start costs a process launch and a port wait), stopped after its
// last. Every test starts with no scripted faults and an empty request log.
class LocalPlatformSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<LocalPlatformProcess>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        server_->clearFaults();
        server_->clearRequests();
    }

    static inline std::unique_ptr<LocalPlatformProcess> server_;
};

}  // namespace tolvane::test
