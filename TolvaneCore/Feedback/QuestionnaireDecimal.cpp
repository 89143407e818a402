/*
 * Reads a decimal literal into sign, digits and scale using text and 64-bit integers, so that
 * comparing and writing it lose nothing. make checks the spelling, then the range, then strips
 * zeros at both ends until equal values have equal sign, digits and scale. compare and
 * canonicalText depend on that reduced form and give wrong results for a value filled in by hand
 * without it. A double is used for the range check and then discarded.
 */
#include "TolvaneCore/Feedback/QuestionnaireDecimal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "HostKit/Text/CLocaleNumber.hpp"

namespace tolvane {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?, whole text.
bool matchesDecimalSpelling(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t intDigits = 0;
    while (i < n && isDigit(s[i])) {
        ++i;
        ++intDigits;
    }
    if (i < n && s[i] == '.') {
        ++i;
        std::size_t fracDigits = 0;
        while (i < n && isDigit(s[i])) {
            ++i;
            ++fracDigits;
        }
        // A point needs a digit on at least one side: "5." and ".5" pass, "." does not.
        if (intDigits == 0 && fracDigits == 0) return false;
    } else if (intDigits == 0) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < n && isDigit(s[i])) {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0) return false;
    }
    return i == n;
}

// The value's finiteness as a double, read in the C locale whatever the
// process locale is. Underflow to zero is finite and accepted.
bool isFiniteAsDouble(std::string_view s) {
    const std::optional<double> value = CLocaleNumber::read(s);
    return value && std::isfinite(*value);
}

}  // namespace

std::optional<std::int64_t> QuestionnaireDecimal::readInt32(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        if (!isDigit(s[i])) return std::nullopt;
        value = value * 10 + (s[i] - '0');
        // The limit is one above the int32 maximum because the sign is applied later: -2147483648
        // has to get through as 2147483648. Stopping here also keeps a long run of digits from
        // overflowing the 64-bit value. The range test after the loop refuses +2147483648.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return value;
}

std::optional<QuestionnaireDecimal> QuestionnaireDecimal::make(std::string_view text) {
    // Must come first: the steps below assume at most one point and one exponent mark.
    if (!matchesDecimalSpelling(text)) return std::nullopt;
    const std::string owned(text);
    if (!isFiniteAsDouble(owned)) return std::nullopt;

    const std::size_t ePos = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, ePos);
    std::int64_t exponent = 0;
    if (ePos != std::string_view::npos) {
        auto e = readInt32(text.substr(ePos + 1));
        if (!e) return std::nullopt;
        exponent = *e;
    }
    const std::size_t point = mantissa.find('.');
    const std::int64_t fraction = point == std::string_view::npos
                                      ? 0
                                      : static_cast<std::int64_t>(mantissa.size() - point - 1);
    // For 1.50e2 the fraction is 2 and the exponent 2, so scale0 is 0. The digits 150 then lose
    // one trailing zero, which gives 15 with scale -1, that is 15e1.
    const std::int64_t scale0 = fraction - exponent;
    if (scale0 < std::numeric_limits<std::int32_t>::min() ||
        scale0 > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }

    std::string digits;
    digits.reserve(mantissa.size());
    for (char c : mantissa) {
        if (isDigit(c)) digits.push_back(c);
    }
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    // All digits are zero, so -0.00 and 0e5 both end as sign 0, digits "0" and scale 0; only the
    // kept text differs.
    if (firstNonZero == std::string::npos) {
        return QuestionnaireDecimal{owned, 0, "0", 0};
    }
    digits.erase(0, firstNonZero);
    const std::size_t lastNonZero = digits.find_last_not_of('0');
    const auto trailing = static_cast<std::int64_t>(digits.size() - lastNonZero - 1);
    digits.erase(lastNonZero + 1);

    QuestionnaireDecimal result;
    result.text = owned;
    result.sign = text.front() == '-' ? -1 : 1;
    result.digits = std::move(digits);
    result.scale = scale0 - trailing;
    return result;
}

// Looks at sign, digits and scale, not at text. The defaulted == also compares text, so 0.10 and
// 1e-1 are equal here but unequal there.
std::strong_ordering QuestionnaireDecimal::compare(const QuestionnaireDecimal& a,
                                                   const QuestionnaireDecimal& b) {
    if (a.sign != b.sign) return a.sign <=> b.sign;
    if (a.sign == 0) return std::strong_ordering::equal;
    const bool positive = a.sign > 0;
    auto flip = [positive](std::strong_ordering o) {
        if (positive || o == std::strong_ordering::equal) return o;
        return o == std::strong_ordering::less ? std::strong_ordering::greater
                                               : std::strong_ordering::less;
    };
    // The digit count minus the scale places the leading digit: 150 is 15 with scale -1, giving 3,
    // and 99 gives 2, so 150 is larger without a look at its digits. A leading zero would spoil
    // this.
    const std::int64_t orderA = static_cast<std::int64_t>(a.digits.size()) - a.scale;
    const std::int64_t orderB = static_cast<std::int64_t>(b.digits.size()) - b.scale;
    if (orderA != orderB) return flip(orderA <=> orderB);
    const std::size_t length = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < length; ++i) {
        // With equal orders the digits line up from the left and the shorter run is padded: 1.5
        // against 1.52 compares 15 with 152, and the third place decides, 0 against 2.
        const char da = i < a.digits.size() ? a.digits[i] : '0';
        const char db = i < b.digits.size() ? b.digits[i] : '0';
        if (da != db) return flip(da <=> db);
    }
    return std::strong_ordering::equal;
}

std::string QuestionnaireDecimal::canonicalText() const {
    std::string out;
    if (sign < 0) out.push_back('-');
    out += digits;
    if (scale != 0) {
        out.push_back('e');
        out += std::to_string(-scale);
    }
    return out;
}

}  // namespace tolvane
