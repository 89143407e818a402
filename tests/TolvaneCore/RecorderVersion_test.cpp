/*
 * Pins down how RecorderVersion reads and orders version text through two static calls, isStable
 * and isNewer, where isNewer answers whether its second argument is newer than its first. One
 * table fixes which strings count as versions, and another fixes single comparisons together with
 * a chain of rising prereleases. Nothing here reads a parse result directly, so acceptance is
 * inferred: text that is not a version makes isNewer false on either side.
 */
#include "TolvaneCore/Base/RecorderVersion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

TEST(RecorderVersion, Grammar) {
    struct Row {
        std::string text;
        bool valid;  // compares as a version
        bool stable;
    };
    const std::vector<Row> rows = {
        {"1.2.3", true, true},
        {"0.0.0", true, true},
        {"2147483647.0.0", true, true},
        {"2147483648.0.0", false, false},
        {"1.2.3-beta", true, false},
        {"1.2.3+7", true, false},
        {"1.2.3-beta+7", true, false},
        {"1.0.0-alpha-1", true, false},
        {"1.0.0-0", true, false},
        {"1.0.0-0a", true, false},
        {"1.0.0+build.007", true, false},
        {"1.0.0-00", false, false},
        {"1.0.0-alpha.01", false, false},
        {"1.0.0-rc.007", false, false},
        {"1.2", false, false},
        {"1.2.3.4", false, false},
        {"01.2.3", false, false},
        {"1.02.3", false, false},
        {"v1.2.3", false, false},
        {" 1.2.3", false, false},
        {"1.2.3 ", false, false},
        {"1.2.3-", false, false},
        {"1.2.3+", false, false},
        {"1.2.3-a..b", false, false},
        {"1.2.3-a.", false, false},
        {"1.2.3+a+b", false, false},
        {"1.2.3-a_b", false, false},
        {"", false, false},
        {"99999999999999999999.0.0", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RecorderVersion::isStable(row.text), row.stable) << row.text;
        // A valid version is never newer than itself, but 0.0.0 is older than it
        // unless it is 0.0.0; an invalid one is never newer on either side.
        if (!row.valid) {
            // Both directions are needed. If 2147483648.0.0 were read as a number, the second
            // check would still pass, because 999.0.0 is older than it, but this one would fail.
            EXPECT_FALSE(RecorderVersion::isNewer("0.0.0", row.text)) << row.text;
            EXPECT_FALSE(RecorderVersion::isNewer(row.text, "999.0.0")) << row.text;
        } else {
            // Every valid row sorts below this ceiling, even 2147483647.0.0, so true proves that
            // the text was read.
            EXPECT_TRUE(RecorderVersion::isNewer(row.text, "2147483647.2147483647.2147483647"))
                << row.text;
        }
    }
}

TEST(RecorderVersion, Precedence) {
    struct Row {
        std::string first, second;
        bool newer;
    };
    // Numbers compare by value, so 1.10.0 follows 1.2.3 although "10" sorts before "2" as text.
    // The rows with 20 nines against a 1 and 20 zeros exceed 64 bits, so converting them to a
    // built-in integer would overflow. Text after "+" has no effect on order.
    const std::vector<Row> rows = {
        {"1.2.3", "1.2.4", true},
        {"1.2.3", "1.10.0", true},
        {"1.9.9", "2.0.0", true},
        {"1.2.4", "1.2.3", false},
        {"1.2.3", "1.2.3", false},
        {"1.2.3-rc.1", "1.2.3", true},
        {"1.2.3", "1.2.3-rc.1", false},
        {"1.0.0-Alpha", "1.0.0-alpha", true},
        {"1.0.0-alpha", "1.0.0-Alpha", false},
        {"1.2.3+a", "1.2.3+b", false},
        {"1.2.3+b", "1.2.3+a", false},
        {"1.0.0-" + std::string(20, '9'), "1.0.0-1" + std::string(20, '0'), true},
        {"1.0.0-1" + std::string(20, '0'), "1.0.0-" + std::string(20, '9'), false},
        {"1.0.0-9", "1.0.0-a", true},
        {"1.0.0-a", "1.0.0-9", false},
        {"1.0.0-alpha-1", "1.0.0-alpha0", true},  // "-" sorts before the digits
        {"2147483648.0.0", "1.0.0", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RecorderVersion::isNewer(row.first, row.second), row.newer)
            << row.first << " -> " << row.second;
    }
    const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0"};
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        // Checking each neighbouring pair both ways catches versions that compare as equal as well
        // as swapped ones. The step from beta.2 to beta.11 needs numeric order.
        EXPECT_TRUE(RecorderVersion::isNewer(chain[i], chain[i + 1])) << chain[i];
        EXPECT_FALSE(RecorderVersion::isNewer(chain[i + 1], chain[i])) << chain[i];
    }
}

}  // namespace
}  // namespace tolvane
