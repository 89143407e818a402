// The default sink's mute switch and volume as the sound server of scripts/rig.sh reports them,
// and no answer without a server. Outside the rig (no sound server) the cases skip.
#include "HostKit/Audio/OutputState.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tolvane::hostkit {
namespace {

int pactl(const std::string& arguments) {
    return std::system(("pactl " + arguments + " >/dev/null 2>&1").c_str());
}

// Restores the rig's sink (muted, full volume) however the case ends.
struct SinkRestore {
    ~SinkRestore() {
        pactl("set-sink-volume @DEFAULT_SINK@ 100%");
        pactl("set-sink-mute @DEFAULT_SINK@ 1");
    }
};

TEST(OutputState, FollowsTheDefaultSinksMuteAndVolume) {
    if (pactl("info") != 0) GTEST_SKIP() << "no sound server (run under scripts/rig.sh)";
    SinkRestore restore;
    struct Row {
        const char* mute;
        const char* volume;
        bool muted;
        float level;
    };
    const Row rows[] = {
        {"1", "50%", true, 0.5f},
        {"0", "0%", false, 0.0f},
        {"0", "30%", false, 0.3f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mute) + " " + row.volume);
        ASSERT_EQ(pactl(std::string("set-sink-mute @DEFAULT_SINK@ ") + row.mute), 0);
        ASSERT_EQ(pactl(std::string("set-sink-volume @DEFAULT_SINK@ ") + row.volume), 0);
        const OutputState state = defaultOutputState();
        EXPECT_EQ(state.muted, row.muted);
        ASSERT_TRUE(state.volume);
        EXPECT_NEAR(*state.volume, row.level, 0.01);
    }
}

TEST(OutputState, NoServerGivesNothing) {
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    const OutputState state = defaultOutputState(1000);
    if (previous) {
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(state, OutputState{});
}

}  // namespace
}  // namespace tolvane::hostkit
