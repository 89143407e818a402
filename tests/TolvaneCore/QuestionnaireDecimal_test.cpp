/*
 * Checks the exact decimal type behind number answers. Parsing splits a text into sign,
 * significant digits and scale, so that different spellings of one value end up with the same
 * parts. The canonical text is built from those parts and must parse back to them. Comparison
 * works on the same exact values, without the rounding a double would bring.
 */
#include "TolvaneCore/Feedback/QuestionnaireDecimal.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(QuestionnaireDecimal, RefusesSpellingsThatAreNotDecimals) {
    // Besides malformed text, this covers size limits. "1e400" would overflow a double, and an
    // exponent of 3000000000 does not fit in 32 signed bits. That exponent is refused even for
    // "0e3000000000", whose value would be zero.
    for (const char* text :
         {"", ".", "+", "-", "1.2.3", " 1", "1 ", "0x10", "1e", "e5", "1e+", "inf", "nan", "1,5",
          "1e400", "-1e400", "1e3000000000", "1e-3000000000", "0e3000000000"}) {
        EXPECT_FALSE(QuestionnaireDecimal::make(text).has_value()) << text;
    }
}

TEST(QuestionnaireDecimal, KeepsSignificantDigitsAndScale) {
    struct Row {
        const char* text;
        std::int64_t sign;
        const char* digits;
        // The value is sign × digits × 10^-scale, so a negative scale means trailing zeros.
        // "2.5e3" has one decimal place less an exponent of 3: digits 25, scale -2, which is 2500.
        // Zero has sign 0, digits "0" and scale 0 however it is spelled.
        std::int64_t scale;
        const char* canonical;
    };
    const std::vector<Row> rows{
        {"1.50", 1, "15", 1, "15e-1"},
        {"100", 1, "1", -2, "1e2"},
        {"2.5e3", 1, "25", -2, "25e2"},
        {"-0.05", -1, "5", 2, "-5e-2"},
        {"00.500", 1, "5", 1, "5e-1"},
        {"-0", 0, "0", 0, "0"},
        {"0.000", 0, "0", 0, "0"},
        {"+5", 1, "5", 0, "5"},
        {"5.", 1, "5", 0, "5"},
        {"007", 1, "7", 0, "7"},
        {".5", 1, "5", 1, "5e-1"},
        {"2.50", 1, "25", 1, "25e-1"},
        {"25e-1", 1, "25", 1, "25e-1"},
        {"-12.340e-2", -1, "1234", 4, "-1234e-4"},
        {"1.5E3", 1, "15", -2, "15e2"},
        {"-5", -1, "5", 0, "-5"},
        {"1e-400", 1, "1", 400, "1e-400"},  // underflows a double but is finite
        {"123456789012345678901234567890", 1, "12345678901234567890123456789", -1,
         "12345678901234567890123456789e1"},
    };
    for (const auto& row : rows) {
        auto d = QuestionnaireDecimal::make(row.text);
        // Must be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(d.has_value()) << row.text;
        EXPECT_EQ(d->text, row.text);
        EXPECT_EQ(d->sign, row.sign) << row.text;
        EXPECT_EQ(d->digits, row.digits) << row.text;
        EXPECT_EQ(d->scale, row.scale) << row.text;
        EXPECT_EQ(d->canonicalText(), row.canonical) << row.text;
        // The canonical text reads back as the same value.
        auto again = QuestionnaireDecimal::make(d->canonicalText());
        ASSERT_TRUE(again.has_value()) << row.text;
        EXPECT_EQ(again->sign, d->sign);
        EXPECT_EQ(again->digits, d->digits);
        // `text` is left out of this comparison, since it holds the spelling parsed, and the
        // canonical one may differ.
        EXPECT_EQ(again->scale, d->scale);
    }
}

TEST(QuestionnaireDecimal, ComparesExactly) {
    struct Row {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    // Digits cannot be compared without their scale: "99" has larger digits than "1e2" but is the
    // smaller value. For two negatives the order of magnitudes is reversed. The pair around 0.3
    // differs by 1e-20, which a double cannot tell apart.
    const std::vector<Row> rows{
        {"0.10", "1e-1", std::strong_ordering::equal},
        {"-2", "-1.5", std::strong_ordering::less},
        {"1e2", "100", std::strong_ordering::equal},
        {"99", "1e2", std::strong_ordering::less},
        {"-0", "0", std::strong_ordering::equal},
        {"-0.001", "0", std::strong_ordering::less},
        {"0.3", "0.29999999999999999999", std::strong_ordering::greater},
        {"-1.51", "-1.5", std::strong_ordering::less},
        {"12", "1.2e1", std::strong_ordering::equal},
        {"1.25", "1.3", std::strong_ordering::less},
        {"-1.25", "-1.3", std::strong_ordering::greater},
        {"0.5", "0.05", std::strong_ordering::greater},
    };
    for (const auto& row : rows) {
        auto a = QuestionnaireDecimal::make(row.a);
        auto b = QuestionnaireDecimal::make(row.b);
        ASSERT_TRUE(a && b) << row.a << " " << row.b;
        EXPECT_EQ(QuestionnaireDecimal::compare(*a, *b), row.expected) << row.a << " vs " << row.b;
        // Swapping the operands must mirror the result. The expected ordering becomes -1, 0 or 1,
        // and 0 <=> that number reverses it: less gives -1, and 0 <=> -1 is greater.
        EXPECT_EQ(QuestionnaireDecimal::compare(*b, *a), 0 <=> (row.expected < 0   ? -1
                                                                : row.expected > 0 ? 1
                                                                                   : 0))
            << row.b << " vs " << row.a;
    }
}

}  // namespace
}  // namespace tolvane
