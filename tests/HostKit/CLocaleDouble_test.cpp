#include "HostKit/Text/CLocaleDouble.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

// The callers take a number only when it spans the whole text: the length must
// stop exactly where strtod stops.
TEST(CLocaleDouble, ReadsTheLeadingNumberAndSaysWhereItEnds) {
    struct Row {
        std::string text;
        double value;
        std::size_t length;
    };
    const std::vector<Row> rows = {
        {"1.5", 1.5, 3}, {"-2.25e2", -225.0, 7},
        {"1,5", 1.0, 1}, {" 7", 7.0, 2},
        {"3x", 3.0, 1},  {"", 0.0, 0},
        {"abc", 0.0, 0}, {std::string{'4', '\0', '5'}, 4.0, 1},
    };
    for (const auto& row : rows) {
        const auto number = hostkit::readCLocaleDouble(row.text);
        EXPECT_EQ(number.length, row.length) << row.text;
        EXPECT_DOUBLE_EQ(number.value, row.value) << row.text;
    }
}

}  // namespace
}  // namespace tolvane
