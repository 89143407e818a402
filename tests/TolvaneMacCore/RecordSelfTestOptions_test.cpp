/*
 * Covers the gate that lets a build record itself as a test and the parser for that command line.
 * The policy tests call static functions with what is known about the bundle, the sound and the
 * requested game, and an empty optional stands for unknown. The option tests turn an argument list
 * into a SelfTestOptions or nothing, then judge apart from that whether length and pauses fit
 * together. Parsing lets senseless numbers through, so isConsistent() is needed as a second step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Pause = SelfTestOptions::Pause;
using Seconds = SelfTestOptions::Seconds;

// Held as std::string so that the gate test can append a blank to it.
const std::string dev(BuildMetadata::devBundleId);
const std::string release(BuildMetadata::releaseBundleId);

// Puts "/app" in front, where a process finds its own path, so the tables list just the words
// typed after the program name.
std::optional<SelfTestOptions> parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/app");
    return SelfTestOptions::parse(arguments);
}

// Both numbers are seconds: pause(5, 2) starts 5 s into the recording and ends at 7 s.
Pause pause(double at, double length) { return {Seconds(at), Seconds(length)}; }

TEST(SelfTestPolicy, GateTakesOnlyTheExactDevIdentifier) {
    EXPECT_EQ(SelfTestPolicy::devBundleId, BuildMetadata::devBundleId);
    EXPECT_TRUE(SelfTestPolicy::isEnabled(dev));
    // No identifier, the release one, an upper-case one, a trailing blank and empty text: the
    // whole string has to match exactly.
    for (const std::optional<std::string>& other :
         {std::optional<std::string>(), std::optional<std::string>(release),
          std::optional<std::string>("COM.TOLVANE.VARIRODE.MACOS.DEV"),
          std::optional<std::string>(dev + " "), std::optional<std::string>("")}) {
        EXPECT_FALSE(SelfTestPolicy::isEnabled(other)) << other.value_or("(none)");
    }
}

TEST(SelfTestPolicy, AudioIsSilentTable) {
    struct Row {
        std::optional<float> volume;
        std::optional<bool> muted;
        bool silent;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sound counts as silent when mute is on or the volume is at or below 0, so -0.1 with unknown
    // mute is silent. Unknown values do not count as silent. NaN compares false with 0, so it is
    // silent just when muted.
    const std::vector<Row> rows = {
        {0.8f, true, true},           {0.0f, false, true},
        {-0.1f, std::nullopt, true},  {std::nullopt, std::nullopt, false},
        {std::nullopt, false, false}, {0.01f, false, false},
        {nan, false, false},          {nan, true, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SelfTestPolicy::audioIsSilent(row.volume, row.muted), row.silent)
            << (row.volume ? std::to_string(*row.volume) : "none") << " "
            << (row.muted ? (*row.muted ? "muted" : "unmuted") : "unknown");
    }
}

TEST(SelfTestPolicy, GamePathConfirmsOnlyTheSibling) {
    const fs::path bundle = "/Apps/Build/Tolvane Varirode DEV.app";
    const fs::path sibling = "/Apps/Build/Tolvane Test Game.app";
    struct Row {
        std::optional<std::string> bundleId;
        fs::path bundlePath;
        std::optional<std::string> requested;
        std::optional<fs::path> expected;
    };
    // Without the dev identifier the answer is empty even when the request names the right
    // sibling. Paths are compared in normal form, so "/Apps/Other/../Build/Tolvane Test Game.app/"
    // matches. The bundle path that ends in a slash matters because parent_path() of such a path
    // gives the bundle itself, not its folder.
    const std::vector<Row> rows = {
        {release, bundle, std::nullopt, std::nullopt},
        {std::nullopt, bundle, sibling.string(), std::nullopt},
        {dev, bundle, std::nullopt, sibling},
        {dev, "/Apps/Build/./Tolvane Varirode DEV.app/", std::nullopt, sibling},
        {dev, bundle, "/Apps/Build/./Tolvane Test Game.app", sibling},
        {dev, bundle, "/Apps/Other/../Build/Tolvane Test Game.app/", sibling},
        {dev, bundle, "/Apps/Other/Tolvane Test Game.app", std::nullopt},
        {dev, bundle, "/Apps/Build/Tolvane Test Game 2.app", std::nullopt},
        {dev, bundle, "Tolvane Test Game.app", std::nullopt},  // relative: the working folder
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SelfTestPolicy::gamePath(row.bundleId, row.bundlePath, row.requested),
                  row.expected)
            << row.bundlePath << " " << row.requested.value_or("(none)");
    }
    // A relative request is taken against the working folder.
    const fs::path here = fs::current_path() / "Recorder.app";
    // The bundle sits in the working folder here, so the same relative name that fails in the
    // table resolves to the sibling.
    EXPECT_EQ(SelfTestPolicy::gamePath(dev, here, "Tolvane Test Game.app"),
              fs::current_path() / "Tolvane Test Game.app");
}

TEST(SelfTestOptions, ParseTable) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        std::optional<SelfTestOptions> expected;
    };
    // Builds the expected result. The default paths are those of base, so a row names a path just
    // when it changes one.
    const auto with = [](double seconds, std::vector<Pause> pauses,
                         std::optional<std::string> game = std::nullopt,
                         std::string output = "/o.mp4", std::string report = "/r.json") {
        SelfTestOptions o;
        o.length = Seconds(seconds);
        o.pauses = std::move(pauses);
        o.outputPath = std::move(output);
        o.reportPath = std::move(report);
        o.gamePath = std::move(game);
        return std::optional<SelfTestOptions>(o);
    };
    const std::vector<std::string> base = {"--record-selftest", "--output", "/o.mp4", "--report",
                                           "/r.json"};
    const auto plus = [&base](std::vector<std::string> more) {
        std::vector<std::string> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // A pause-at opens a pause of length 0 and a following pause-for sets the length of the latest
    // one, so 5, 2, 10 gives (5, 2) and (10, 0). A number must fill the whole word, or the length
    // stays as it was, 20 s by default. The path options take the next word whatever it is; with
    // no next word they become empty, and an empty output or report makes parse return nothing.
    const std::vector<Row> rows = {
        {"no flag", {"--output", "/o.mp4", "--report", "/r.json"}, std::nullopt},
        {"flag with text after it",
         {"--record-selftest=1", "--output", "/o", "--report", "/r"},
         std::nullopt},
        {"no report", {"--record-selftest", "--output", "/o.mp4"}, std::nullopt},
        {"no output", {"--record-selftest", "--report", "/r.json"}, std::nullopt},
        {"smallest", base, with(20.0, {})},
        {"seconds", plus({"--seconds", "12.5"}), with(12.5, {})},
        {"seconds then a word", plus({"--seconds", "twelve"}), with(20.0, {})},
        {"seconds with a blank", plus({"--seconds", " 5"}), with(20.0, {})},
        {"seconds empty", plus({"--seconds", ""}), with(20.0, {})},
        {"seconds partly a number", plus({"--seconds", "5s"}), with(20.0, {})},
        {"seconds last", plus({"--seconds"}), with(20.0, {})},
        {"no range check", plus({"--seconds", "-3"}), with(-3.0, {})},
        // The word after "--seconds" is read as an option in its own right.
        {"seconds then report",
         {"--record-selftest", "--output", "/o.mp4", "--seconds", "--report", "/r2.json"},
         with(20.0, {}, std::nullopt, "/o.mp4", "/r2.json")},
        {"pauses", plus({"--pause-at", "5", "--pause-for", "2", "--pause-at", "10"}),
         with(20.0, {pause(5, 2), pause(10, 0)})},
        {"pause-for first is consumed", plus({"--pause-for", "3", "--pause-at", "4"}),
         with(20.0, {pause(4, 0)})},
        {"later pause-for wins", plus({"--pause-at", "1", "--pause-for", "2", "--pause-for", "3"}),
         with(20.0, {pause(1, 3)})},
        {"later seconds win", plus({"--seconds", "5", "--seconds", "6"}), with(6.0, {})},
        {"path takes an option-like value", plus({"--game", "--seconds"}),
         with(20.0, {}, "--seconds")},
        {"game last clears it", plus({"--game", "/g.app", "--game"}), with(20.0, {})},
        {"output last clears it", plus({"--output"}), std::nullopt},
        {"report last clears it", plus({"--report"}), std::nullopt},
        {"later output wins", plus({"--output", "/p.mp4"}), with(20.0, {}, std::nullopt, "/p.mp4")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse(row.arguments), row.expected) << row.name;
    }
}

TEST(SelfTestOptions, ConsistencyTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::string name;
        double seconds;
        std::vector<Pause> pauses;
        bool consistent;
    };
    // A pause may start exactly where the one before ends: 5 + 2 = 7 passes, while 5 + 3 = 8
    // overlaps the start at 7. The end may equal the length, as 10 + 0 does, but 8 + 3 = 11 is
    // past 10. Ordered comparisons with NaN are false, so the checks have to ask whether a value
    // is good; asking whether it is bad would let NaN through.
    const std::vector<Row> rows = {
        {"no pauses", 10, {}, true},
        {"zero length", 0, {}, false},
        {"negative length", -1, {}, false},
        {"not a number", nan, {}, false},
        {"touching", 10, {pause(5, 2), pause(7, 1)}, true},
        {"overlapping", 10, {pause(5, 3), pause(7, 1)}, false},
        {"out of order", 10, {pause(6, 0), pause(5, 0)}, false},
        {"past the end", 10, {pause(8, 3)}, false},
        {"ending exactly at the end", 10, {pause(10, 0)}, true},
        {"negative pause length", 10, {pause(2, -1)}, false},
        {"negative start", 10, {pause(-1, 1)}, false},
        {"pause at not a number", 10, {pause(nan, 1)}, false},
        {"pause length not a number", 10, {pause(1, nan)}, false},
    };
    for (const auto& row : rows) {
        SelfTestOptions options;
        options.length = Seconds(row.seconds);
        options.pauses = row.pauses;
        EXPECT_EQ(options.isConsistent(), row.consistent) << row.name;
    }
}

}  // namespace
}  // namespace tolvane
