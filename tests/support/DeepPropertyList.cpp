#include "tests/support/DeepPropertyList.hpp"

#include <cstdint>
#include <vector>

namespace tolvane::test {

namespace {

void putBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int byte = width - 1; byte >= 0; --byte) {
        out += static_cast<char>((value >> (8 * byte)) & 0xFF);
    }
}

// An object marker with its count: in the low nibble, or 0xF and an integer.
void putMarker(std::string& out, unsigned kind, std::size_t count) {
    if (count < 15) {
        out += static_cast<char>((kind << 4) | count);
    } else {
        out += static_cast<char>((kind << 4) | 0x0F);
        out += static_cast<char>(0x13);  // an 8-byte integer follows
        putBigEndian(out, count, 8);
    }
}

}  // namespace

std::string deepBinaryPropertyList(std::size_t levels,
                                   const std::map<std::string, std::string>& strings) {
    constexpr int refWidth = 4;
    constexpr int offsetWidth = 4;
    // Objects: 0 the root, then each key and its value, then "Nested" and the
    // arrays, the innermost one empty.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    const std::size_t pairs = strings.size() + 1;
    offsets.push_back(out.size());
    putMarker(out, 0xD, pairs);
    for (std::size_t i = 0; i < pairs; ++i) putBigEndian(out, 1 + 2 * i, refWidth);
    for (std::size_t i = 0; i < pairs; ++i) putBigEndian(out, 2 + 2 * i, refWidth);
    const auto putString = [&](const std::string& text) {
        offsets.push_back(out.size());
        putMarker(out, 0x5, text.size());
        out += text;
    };
    for (const auto& [key, value] : strings) {
        putString(key);
        putString(value);
    }
    putString("Nested");
    const std::uint64_t first = offsets.size();
    for (std::size_t level = 0; level < levels; ++level) {
        offsets.push_back(out.size());
        if (level + 1 == levels) {
            putMarker(out, 0xA, 0);
        } else {
            putMarker(out, 0xA, 1);
            putBigEndian(out, first + level + 1, refWidth);
        }
    }
    // Keys lie at 1, 3, 5, ... and values at 2, 4, 6, ...; the value of
    // "Nested", the last key, is the first array.
    const std::uint64_t table = out.size();
    for (const std::uint64_t offset : offsets) putBigEndian(out, offset, offsetWidth);
    std::string trailer(6, '\0');
    trailer += static_cast<char>(offsetWidth);
    trailer += static_cast<char>(refWidth);
    putBigEndian(trailer, offsets.size(), 8);
    putBigEndian(trailer, 0, 8);
    putBigEndian(trailer, table, 8);
    return out + trailer;
}

std::string deepXMLPropertyList(std::size_t levels,
                                const std::map<std::string, std::string>& strings) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : strings) {
        out += "<key>" + key + "</key><string>" + value + "</string>";
    }
    out += "<key>Nested</key>";
    out.reserve(out.size() + levels * 15 + 32);
    for (std::size_t level = 0; level < levels; ++level) out += "<array>";
    for (std::size_t level = 0; level < levels; ++level) out += "</array>";
    return out + "</dict></plist>\n";
}

}  // namespace tolvane::test
