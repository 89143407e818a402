#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

struct OnboardingGuideParsed;

// The orientation video an onboarding participant must watch, as checked by
// `parse`. The memberwise form stores whatever it is given; only `parse`
// enforces the rules.
struct OnboardingGuide {
    URL downloadURL;
    std::int64_t downloadExpiresAtUnixMs = 0;
    std::string sha256;  // 64 lower-case hex characters
    std::int64_t bytes = 0;
    std::int64_t durationSeconds = 0;
    std::string language;  // "pt", "en" or "es"

    friend bool operator==(const OnboardingGuide&, const OnboardingGuide&) = default;

    // 200 MiB: the largest guide video the platform may name.
    static constexpr std::int64_t maximumBytes = 209'715'200;
    static constexpr std::int64_t maximumDurationSeconds = 86'400;

    // Exactly 64 bytes, each "0"-"9" or "a"-"f".
    static bool isSha256(std::string_view text);

    using Parsed = OnboardingGuideParsed;

    // Reads "onboarding" -> "guide" of a whole enrollment reply. Never throws:
    // a broken descriptor is `invalid` with a short English reason, so the
    // rest of the view still parses.
    static Parsed parse(const JSONValue& enrollment, const std::optional<std::string>& kind,
                        const UrlPolicy& policy);
};

struct OnboardingGuideParsed {
    struct Valid {
        OnboardingGuide guide;
        friend bool operator==(const Valid&, const Valid&) = default;
    };
    struct Invalid {
        std::string reason;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };

    std::variant<Valid, Invalid, Absent> value = Absent{};

    static OnboardingGuideParsed valid(OnboardingGuide guide) { return {Valid{std::move(guide)}}; }
    static OnboardingGuideParsed invalid(std::string reason) {
        return {Invalid{std::move(reason)}};
    }
    static OnboardingGuideParsed absent() { return {Absent{}}; }

    bool isValid() const { return std::holds_alternative<Valid>(value); }
    bool isInvalid() const { return std::holds_alternative<Invalid>(value); }
    bool isAbsent() const { return std::holds_alternative<Absent>(value); }

    // The descriptor of `valid`; nothing for the other two cases.
    std::optional<OnboardingGuide> guide() const;
    // The reason of `invalid`; nothing for the other two cases.
    std::optional<std::string> reason() const;

    friend bool operator==(const OnboardingGuideParsed&, const OnboardingGuideParsed&) = default;
};

}  // namespace tolvane
