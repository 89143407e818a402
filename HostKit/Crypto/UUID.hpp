#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// A 128-bit UUID. `random()` makes version 4 (122 random bits from the secure generator,
// RFC 4122 variant). Text form: 8-4-4-4-12 hex digits joined by hyphens.
struct UUID final {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    // Accepts exactly the 36-character 8-4-4-4-12 form, hex digits in either case; nothing
    // else (no braces, no "urn:uuid:", no missing hyphens, no surrounding space).
    static std::optional<UUID> parse(std::string_view text);

    // Lower-case canonical form, the form sent to the platform.
    std::string string() const;
    // Upper-case canonical form.
    std::string uppercaseString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace tolvane
