#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Standard base64 (RFC 4648 alphabet "+/", "=" padding, no line breaks).
struct Base64 final {
    Base64() = delete;

    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::string encode(std::string_view bytes);
    // Strict: only the standard alphabet, a length that is a multiple of 4, "=" only as one or
    // two final characters, and zero pad bits. White space is refused. Absent otherwise.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};

}  // namespace tolvane
