#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The DEV build's command-line overrides of the recording time limits, the
// countdown and the recordings folder. A release build never reads them.
struct DevOverrides {
    std::optional<std::int64_t> requiredMs;
    std::optional<std::int64_t> bonusMs;
    std::optional<std::int64_t> pauseLimitMs;
    std::optional<std::int64_t> countdownSeconds;
    std::optional<std::string> sessionsRoot;

    DevOverrides() = default;
    // `arguments` is the whole process argument list, program path first.
    // An option always consumes the next entry as its value, even one that
    // cannot be parsed or looks like an option; a later occurrence replaces
    // an earlier one. Never fails: a bad value leaves its field nil.
    explicit DevOverrides(const std::vector<std::string>& arguments);

    // The overrides read from `arguments` only when the DEV gate accepts
    // `bundleId`; no overrides for any other identifier.
    static DevOverrides gated(const std::vector<std::string>& arguments,
                              std::optional<std::string_view> bundleId);

    // Seconds as the C library reads a floating-point number in the C
    // locale (whole text, no leading blank), times 1000 rounded half away
    // from zero; nil when unparsable, not finite or beyond 64 bits.
    static std::optional<std::int64_t> millisecondsFromSeconds(const std::string& text);

    friend bool operator==(const DevOverrides&, const DevOverrides&) = default;
};

}  // namespace tolvane
