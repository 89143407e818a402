#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane {

// Decimal text read in the C locale, whatever locale the application set: the user's decimal
// separator must not change how "1.5" reads. The one reader of the tree.
struct CLocaleNumber final {
    CLocaleNumber() = delete;

    // The whole text as a double (strtod's spelling: sign, digits, fraction, exponent, also hex,
    // "inf" and "nan"). Nothing for an empty text, a leading blank or anything left over (also
    // an embedded NUL); a value out of range reads as strtod gives it (±HUGE_VAL or 0).
    static std::optional<double> read(std::string_view text);
    // The whole text as a base-10 integer with an optional '+' or '-' (no blanks, no other
    // spelling); none when it does not fit 64 bits.
    static std::optional<std::int64_t> integer(std::string_view text);
};

}  // namespace tolvane
