#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostKit/Workspace/Processes.hpp"

namespace tolvane::hostkit {
namespace {

TEST(Workspace, ReadsTheProcessTable) {
    const auto self = static_cast<std::int32_t>(::getpid());
    const std::optional<ProcessStatus> status = processStatus(self);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->hasEnded());
    EXPECT_EQ(status->parent, static_cast<std::int32_t>(::getppid()));
    EXPECT_GT(status->startTicks, 0u);
    const auto started = launchDate(status->startTicks);
    ASSERT_TRUE(started.has_value());
    EXPECT_LE(*started, std::chrono::system_clock::now());

    const std::vector<std::int32_t> pids = processIds();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), self));
    EXPECT_FALSE(runningApplication(self).has_value()) << "a test runs from no bundle";
    for (const std::int32_t none : {0, -1}) {
        EXPECT_FALSE(processStatus(none).has_value());
        EXPECT_FALSE(processExecutable(none).has_value());
        EXPECT_FALSE(signalProcess(none, ProcessSignal::kill, [] { return true; }));
    }
}

}  // namespace
}  // namespace tolvane::hostkit
