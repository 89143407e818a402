/*
 * Builds property lists as raw text or bytes, and key lists to fill them with. keyedPropertyList
 * picks one of two writers that take the same input: xmlList appends elements in turn, while
 * binaryList first collects encoded objects, then lays them out and adds the offset table and
 * trailer. Neither writer looks for repeated keys, so the repeats that withLastRepeated adds reach
 * the output.
 */
#include "tests/support/KeyedPropertyList.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace tolvane::test {

namespace {

// Highest byte first: 0x0102 at width 4 gives 00 00 01 02. Bytes of the value above the width are
// dropped.
void putBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int byte = width - 1; byte >= 0; --byte) {
        out += static_cast<char>((value >> (8 * byte)) & 0xFF);
    }
}

// The kind fills the high half of the byte and the count the low half, so a 3-byte string (kind
// 0x5) starts with 0x53. A low half of 0x0F says that the count follows, so 15 itself already
// takes the long form.
void putMarker(std::string& out, unsigned kind, std::size_t count) {
    if (count < 15) {
        out += static_cast<char>((kind << 4) | count);
    } else {
        out += static_cast<char>((kind << 4) | 0x0F);
        out += static_cast<char>(0x13);  // an 8-byte integer follows
        putBigEndian(out, count, 8);
    }
}

std::uint32_t djb2(std::string_view text, std::uint32_t hash = 5381) {
    for (const char c : text) {
        // This is hash * 33 + c, wrapping at 32 bits; through the signed cast, bytes from 0x80 up
        // count as negative.
        hash = (hash << 5) + hash + static_cast<std::uint32_t>(static_cast<signed char>(c));
    }
    return hash;
}

// Enough for element text; quotes need escaping only inside attributes.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string xmlList(const std::map<std::string, std::string>& strings,
                    const std::vector<std::string>& keys, bool nested) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings) {
        out += "\t<key>" + escaped(key) + "</key>\n\t<string>" + escaped(value) + "</string>\n";
    }
    if (nested) out += "\t<key>Nested</key>\n\t<dict>\n";
    for (const std::string& key : keys) out += "\t<key>" + escaped(key) + "</key>\n\t<true/>\n";
    if (nested) out += "\t</dict>\n";
    out += "</dict>\n</plist>\n";
    return out;
}

// Objects: 0 the root dictionary, 1 true, then each string as it is named.
std::string binaryList(const std::map<std::string, std::string>& strings,
                       const std::vector<std::string>& keys, bool nested) {
    constexpr int refWidth = 4;
    constexpr int offsetWidth = 4;
    std::string body = "bplist00";
    std::vector<std::uint64_t> offsets;
    // References are indexes into this list, so the first two places are held until the rest is
    // known. With strings {a: b} and one plain key k, the strings become objects 2, 3 and 4, and
    // the root holds the key references 2, 4 and then the value references 3, 1.
    std::vector<std::string> objects(2);  // the root and true, written below
    const auto string = [&](const std::string& text) {
        std::string object;
        putMarker(object, 0x5, text.size());
        object += text;
        objects.push_back(object);
        return objects.size() - 1;
    };
    const auto dictionary = [](const std::vector<std::uint64_t>& keyRefs,
                               const std::vector<std::uint64_t>& valueRefs) {
        std::string object;
        putMarker(object, 0xD, keyRefs.size());
        for (const std::uint64_t ref : keyRefs) putBigEndian(object, ref, refWidth);
        for (const std::uint64_t ref : valueRefs) putBigEndian(object, ref, refWidth);
        return object;
    };
    std::vector<std::uint64_t> rootKeys;
    std::vector<std::uint64_t> rootValues;
    for (const auto& [key, value] : strings) {
        rootKeys.push_back(string(key));
        rootValues.push_back(string(value));
    }
    std::vector<std::uint64_t> keyRefs;
    for (const std::string& key : keys) keyRefs.push_back(string(key));
    const std::vector<std::uint64_t> trues(keys.size(), 1);
    if (nested) {
        rootKeys.push_back(string("Nested"));
        objects.push_back(dictionary(keyRefs, trues));
        rootValues.push_back(objects.size() - 1);
    } else {
        rootKeys.insert(rootKeys.end(), keyRefs.begin(), keyRefs.end());
        rootValues.insert(rootValues.end(), trues.begin(), trues.end());
    }
    objects[0] = dictionary(rootKeys, rootValues);
    objects[1] = "\x09";
    // Each offset is taken just before its object is appended, so it counts from the start of the
    // output, the 8 header bytes included.
    for (const std::string& object : objects) {
        offsets.push_back(body.size());
        body += object;
    }
    const std::uint64_t table = body.size();
    for (const std::uint64_t offset : offsets) putBigEndian(body, offset, offsetWidth);
    // The 32-byte trailer starts here: 6 zero bytes, the two widths, then the object count, the
    // root's index 0 and the table's start in 8 bytes each.
    body += std::string(6, '\0');
    body += static_cast<char>(offsetWidth);
    body += static_cast<char>(refWidth);
    putBigEndian(body, objects.size(), 8);
    putBigEndian(body, 0, 8);
    putBigEndian(body, table, 8);
    return body;
}

}  // namespace

std::string keyedPropertyList(const std::map<std::string, std::string>& strings,
                              const std::vector<std::string>& keys, bool nested, bool binary) {
    return binary ? binaryList(strings, keys, nested) : xmlList(strings, keys, nested);
}

std::vector<std::string> collidingKeys(std::size_t count, const std::string& prefix) {
    // Each numbered stem is finished by two letters: for each first letter the
    // second is the one that brings the hash to chain 0, when it is a letter.
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::uint64_t stem = 0; keys.size() < count; ++stem) {
        char number[24];
        std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(stem));
        const std::string start = prefix + number + "_";
        const std::uint32_t hash = djb2(start);
        for (const char first : letters) {
            const std::uint32_t before = (hash * 33 + static_cast<std::uint32_t>(first)) * 33;
            // The second letter must bring the low 12 bits to zero: when those of before are
            // 0xFBF, second is 0x41, an 'A'. A value that is no letter is passed over, so a stem
            // may give no key or several.
            const std::uint32_t second = (0u - before) & 0xFFF;
            if (second < 128 && letters.find(static_cast<char>(second)) != letters.npos) {
                keys.push_back(start + first + static_cast<char>(second));
                if (keys.size() == count) break;
            }
        }
    }
    return keys;
}

std::vector<std::string> plainKeys(std::size_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char key[32];
        // Padded to at least six digits: index 7 gives Key000007.
        std::snprintf(key, sizeof key, "Key%06zu", i);
        keys.emplace_back(key);
    }
    return keys;
}

std::vector<std::string> withLastRepeated(std::vector<std::string> keys, std::size_t times) {
    if (keys.empty()) return keys;
    // With keys {a, b} and times 2, the result is a, b, b, b.
    const std::string last = keys.back();
    keys.insert(keys.end(), times, last);
    return keys;
}

}  // namespace tolvane::test
