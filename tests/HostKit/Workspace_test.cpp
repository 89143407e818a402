#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostKit/Workspace/Processes.hpp"
#include "HostKit/Workspace/WindowIcon.hpp"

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

// A _NET_WM_ICON value of square images, each filled with its own side as the pixel value.
std::vector<std::uint32_t> iconProperty(const std::vector<std::uint32_t>& sides) {
    std::vector<std::uint32_t> property;
    for (const std::uint32_t side : sides) {
        property.push_back(side);
        property.push_back(side);
        property.insert(property.end(), std::size_t{side} * side, 0xff000000u | side);
    }
    return property;
}

TEST(WindowIcon, TheNearestImageOfTheProperty) {
    struct Row {
        std::vector<std::uint32_t> sides;
        std::uint32_t wanted;
        std::optional<std::uint32_t> chosen;
    };
    const std::vector<Row> rows = {
        {{16, 32, 48}, 22, 16},  // 6 from 16, 10 from 32
        {{16, 32, 48}, 44, 48},
        {{16, 28}, 22, 28},  // as near both ways: the larger one, which scales down cleanly
        {{64}, 22, 64},      // the only one, whatever its size
        {{}, 22, std::nullopt},
    };
    for (const Row& row : rows) {
        const auto icon = nearestIcon(iconProperty(row.sides), row.wanted);
        ASSERT_EQ(icon.has_value(), row.chosen.has_value()) << row.wanted;
        if (!icon) continue;
        EXPECT_EQ(icon->width, *row.chosen);
        EXPECT_EQ(icon->height, *row.chosen);
        ASSERT_EQ(icon->argb.size(), std::size_t{*row.chosen} * *row.chosen);
        EXPECT_EQ(icon->argb.front(), 0xff000000u | *row.chosen);
        EXPECT_EQ(icon->argb.back(), 0xff000000u | *row.chosen);
    }
}

// Any client writes the property: a size that runs past its end, an absurd or empty size, or
// a size whose pixel count overflows ends the reading; the images before it still count.
TEST(WindowIcon, ABrokenPropertyIsReadOnlyUpToTheBreak) {
    const auto good = iconProperty({16});
    const std::vector<std::vector<std::uint32_t>> tails = {
        {32, 32, 1, 2, 3},              // fewer pixels than 32 x 32
        {0, 16},                        // empty
        {4096, 4096},                   // larger than any icon
        {0xffffffffu, 0xffffffffu, 0},  // a pixel count beyond any vector
        {48},                           // half a size
    };
    for (const auto& tail : tails) {
        auto property = good;
        property.insert(property.end(), tail.begin(), tail.end());
        const auto icon = nearestIcon(property, 48);
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(icon->width, 16u);
        EXPECT_FALSE(nearestIcon(tail, 48).has_value());
    }
}

}  // namespace
}  // namespace tolvane::hostkit
