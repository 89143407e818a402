#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane {

// Equality whose running time does not depend on where two equal-length byte runs differ, for
// comparing secrets and checksums an attacker may probe. Runs of different length are unequal
// at once: lengths are not secret here.
struct ConstantTime final {
    ConstantTime() = delete;

    static bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    static bool equals(std::string_view a, std::string_view b);
};

}  // namespace tolvane
