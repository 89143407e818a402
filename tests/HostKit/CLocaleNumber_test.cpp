/*
 * Checks that number parsing takes a text as a whole or not at all, once for doubles and once for
 * 64-bit integers, with nullopt for whatever is refused.
 */
#include "HostKit/Text/CLocaleNumber.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {
namespace {

TEST(CLocaleNumber, ReadsTheWholeTextOrNothing) {
    struct Row {
        std::string text;
        std::optional<double> value;
    };
    // The text with a NUL is written as two literals because "\0" followed by 2 would be one octal
    // escape; the length 3 keeps the NUL and what follows.
    const std::vector<Row> rows = {
        {"1.5", 1.5},
        {"-0.25", -0.25},
        {"+2", 2},
        {"1e3", 1000},
        {".5", 0.5},
        {"0x10", 16},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5s", std::nullopt},
        {std::string("1\0"
                     "2",
                     3),
         std::nullopt},
        {"abc", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(CLocaleNumber::read(row.text), row.value) << row.text;
    // Overflow gives infinity and not a refusal. NaN is checked apart from the table because it
    // never equals itself.
    EXPECT_TRUE(std::isinf(*CLocaleNumber::read("1e999")));
    EXPECT_TRUE(std::isnan(*CLocaleNumber::read("nan")));
}

TEST(CLocaleNumber, ReadsWholeIntegers) {
    struct Row {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // One leading plus is allowed, but no second sign after it. One above INT64_MAX is refused,
    // not clamped.
    const std::vector<Row> rows = {
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"+-7", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(CLocaleNumber::integer(row.text), row.value) << row.text;
}

}  // namespace
}  // namespace tolvane
