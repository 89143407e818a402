/*
 * Turns command-line options into optional limits, a countdown and a folder path. gated opens the
 * way to the parsing constructor, which sends the three time limits through
 * millisecondsFromSeconds and the countdown through decimalInteger, then applies a lower bound for
 * each field. A value that fails either step is stored as absent, so it also erases a good one
 * given earlier.
 */
#include "TolvaneMacCore/SelfTest/DevOverrides.hpp"

#include <cmath>
#include <limits>

#include "HostKit/Text/CLocaleNumber.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// Digits after an optional sign; nil on anything else or beyond 64 bits.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign end here, since at least one digit is required.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Digits are subtracted for a negative number, so the value grows on the negative side:
        // "-12" goes 0, -1, -12. This lets the smallest 64-bit integer be read, although its
        // magnitude has no positive counterpart.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> DevOverrides::millisecondsFromSeconds(const std::string& text) {
    const std::optional<double> seconds = CLocaleNumber::read(text);
    if (!seconds) return std::nullopt;
    // Rounding comes before the callers' bounds: "1.5" gives 1500, while "0.0004" gives 0, which
    // is kept as a bonus but dropped as a required time or pause limit.
    const double ms = std::round(*seconds * 1000.0);
    // 2^63 is exactly representable; everything below it fits.
    if (!std::isfinite(ms) || ms >= 9223372036854775808.0 || ms < -9223372036854775808.0) {
        return std::nullopt;
    }
    // The conversion is defined only for a value that fits, so the range test has to stay ahead of
    // it.
    return static_cast<std::int64_t>(ms);
}

DevOverrides::DevOverrides(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool known = option == "--dev-required-seconds" || option == "--dev-bonus-seconds" ||
                           option == "--dev-pause-limit-seconds" ||
                           option == "--dev-countdown-seconds" || option == "--sessions-root";
        if (!known) continue;
        std::optional<std::string> value;
        // Moving the index past the value keeps it from being read as an option itself:
        // "--sessions-root --dev-bonus-seconds 5" sets the folder to "--dev-bonus-seconds" and
        // leaves the 5 unmatched.
        if (i + 1 < arguments.size()) value = arguments[++i];

        if (option == "--sessions-root") {
            sessionsRoot = value;
            continue;
        }
        if (option == "--dev-countdown-seconds") {
            const auto count = value ? decimalInteger(*value) : std::nullopt;
            countdownSeconds = (count && *count >= 0) ? count : std::nullopt;
            continue;
        }
        const auto ms = value ? millisecondsFromSeconds(*value) : std::nullopt;
        if (option == "--dev-required-seconds") {
            requiredMs = (ms && *ms > 0) ? ms : std::nullopt;
        } else if (option == "--dev-bonus-seconds") {
            bonusMs = (ms && *ms >= 0) ? ms : std::nullopt;
        } else {
            pauseLimitMs = (ms && *ms > 0) ? ms : std::nullopt;
        }
    }
}

DevOverrides DevOverrides::gated(const std::vector<std::string>& arguments,
                                 std::optional<std::string_view> bundleId) {
    if (!BuildMetadata::isDev(bundleId)) return DevOverrides();
    return DevOverrides(arguments);
}

}  // namespace tolvane
