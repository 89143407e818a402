#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// An exact decimal for questionnaire numbers: bounds, answers and the wire
// value never pass through binary floating point, so 0.1 stays 0.1.
// The value is sign x digits x 10^(-scale).
struct QuestionnaireDecimal {
    std::string text;        // the literal exactly as given
    std::int64_t sign = 0;   // -1, 0 or +1; 0 only for zero (-0 included)
    std::string digits;      // ASCII digits, no leading or trailing zeros; "0" for zero
    std::int64_t scale = 0;  // 0 for zero

    // None unless `text` is an optional sign, digits with an optional point
    // (or a point and digits), and an optional exponent, with no white space,
    // and its value is a finite double (1e400 is refused). Never throws.
    static std::optional<QuestionnaireDecimal> make(std::string_view text);

    // An optional sign and one or more ASCII digits whose value fits a signed
    // 32-bit integer; none for anything else. Never throws.
    static std::optional<std::int64_t> readInt32(std::string_view text);

    // Exact comparison by value, for any number of digits: 0.10 == 1e-1.
    static std::strong_ordering compare(const QuestionnaireDecimal& a,
                                        const QuestionnaireDecimal& b);

    // Sign, digits, and "e" with the negated scale when the scale is not 0:
    // 1.50 -> 15e-1, 100 -> 1e2, zero -> 0. Always a valid JSON number.
    std::string canonicalText() const;

    friend bool operator==(const QuestionnaireDecimal&, const QuestionnaireDecimal&) = default;
};

}  // namespace tolvane
