/*
 * Builds property lists as strings, in XML or in the binary form, with extreme nesting, shared
 * objects, repeated keys or keys with colliding hashes. The binary ones go through BinaryList,
 * which numbers objects as they are added and writes the offset table and trailer in bytes().
 * References are mostly worked out before their targets exist, so each builder must add its
 * objects in exactly the order its arithmetic assumes; nothing checks this. The key generators at
 * the end supply input for keyedPropertyList.
 */
#include "tests/support/DeepPropertyList.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tolvane::test {

namespace {

// Bytes per entry of the offset table. putBigEndian drops higher bits silently, so object offsets
// must stay below 2^32.
constexpr int offsetWidth = 4;

// Appends the low width bytes of value, highest first: 0x0102 at width 4 becomes 00 00 01 02.
void putBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int byte = width - 1; byte >= 0; --byte) {
        out += static_cast<char>((value >> (8 * byte)) & 0xFF);
    }
}

// An object marker with its count: in the low nibble, or 0xF and an integer.
void putMarker(std::string& out, unsigned kind, std::size_t count) {
    // 15 itself needs the long form, since a low nibble of 0xF announces a separate count. An
    // ASCII string of 3 bytes starts with 0x53; one of 20 starts with 0x5F 0x13 and then 20 as
    // eight bytes.
    if (count < 15) {
        out += static_cast<char>((kind << 4) | count);
    } else {
        out += static_cast<char>((kind << 4) | 0x0F);
        out += static_cast<char>(0x13);  // an 8-byte integer follows
        putBigEndian(out, count, 8);
    }
}

// The objects of a binary property list, numbered in the order they are
// added; object 0 is the top one.
class BinaryList {
public:
    // References of `refWidth` bytes: 1 is enough for a list of fewer than 256 objects.
    explicit BinaryList(int refWidth = 4) : refWidth_(refWidth) {}

    std::uint64_t string(const std::string& text) {
        const std::uint64_t object = start();
        putMarker(out_, 0x5, text.size());
        out_ += text;
        return object;
    }
    // A leaf of `kind` (0x4 data, 0x5 ASCII, 0x6 UTF-16) holding `count` units of `payload`.
    std::uint64_t leaf(unsigned kind, std::size_t count, const std::string& payload) {
        const std::uint64_t object = start();
        putMarker(out_, kind, count);
        out_ += payload;
        return object;
    }
    // Items are object numbers and may name objects not added yet; a wrong number is written
    // without complaint.
    std::uint64_t array(const std::vector<std::uint64_t>& items) {
        const std::uint64_t object = start();
        putMarker(out_, 0xA, items.size());
        for (const std::uint64_t item : items) putBigEndian(out_, item, refWidth_);
        return object;
    }
    // The one count covers both lists, so keys and values must have the same length. All key
    // references come first, then all value references, paired by position.
    std::uint64_t dictionary(const std::vector<std::uint64_t>& keys,
                             const std::vector<std::uint64_t>& values) {
        const std::uint64_t object = start();
        putMarker(out_, 0xD, keys.size());
        for (const std::uint64_t key : keys) putBigEndian(out_, key, refWidth_);
        for (const std::uint64_t value : values) putBigEndian(out_, value, refWidth_);
        return object;
    }
    // The number the next object will get.
    std::uint64_t next() const { return offsets_.size(); }

    // Works on a copy, so the list itself stays open for more objects. The table position is taken
    // before the offsets are appended. The trailer has 32 bytes: six zeros, the two widths, then
    // the object count, the top object 0 and the table position at eight bytes each.
    std::string bytes() const {
        std::string out = out_;
        const std::uint64_t table = out.size();
        for (const std::uint64_t offset : offsets_) putBigEndian(out, offset, offsetWidth);
        std::string trailer(6, '\0');
        trailer += static_cast<char>(offsetWidth);
        trailer += static_cast<char>(refWidth_);
        putBigEndian(trailer, offsets_.size(), 8);
        putBigEndian(trailer, 0, 8);
        putBigEndian(trailer, table, 8);
        return out + trailer;
    }

private:
    // Must run before the object's marker is written, because the offset is the current length.
    // The first object gets number 0 and offset 8, just behind the header.
    std::uint64_t start() {
        offsets_.push_back(out_.size());
        return offsets_.size() - 1;
    }
    int refWidth_;
    std::string out_ = "bplist00";
    std::vector<std::uint64_t> offsets_;
};

// Object 0 the root dictionary: each of `strings`, then `lastKey` with the
// object `lastValue`. The keys and values follow it as objects 1, 2, ...
// (key, value, key, value, ..., lastKey); `lastValue` is the next object.
void putRoot(BinaryList& list, const std::map<std::string, std::string>& strings,
             const std::string& lastKey) {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> values;
    // The extra round, from <=, is the pair for lastKey. With two strings the keys are 1, 3, 5 and
    // the values 2, 4, 6: the strings fill 1 to 4, lastKey is 5, and the caller must add object 6
    // next.
    for (std::size_t i = 0; i <= strings.size(); ++i) {
        keys.push_back(1 + 2 * i);
        values.push_back(2 + 2 * i);
    }
    list.dictionary(keys, values);
    for (const auto& [key, value] : strings) {
        list.string(key);
        list.string(value);
    }
    list.string(lastKey);
}

// Each step is hash * 33 plus the byte, wrapping at 32 bits. The cast to signed char makes bytes
// from 0x80 up count as negative on every platform: 0xC3 adds -61.
std::uint32_t djb2(std::string_view text, std::uint32_t hash = 5381) {
    for (const char c : text) {
        hash = (hash << 5) + hash + static_cast<std::uint32_t>(static_cast<signed char>(c));
    }
    return hash;
}

// Replaces in one pass, so the ampersands it inserts are not escaped again. Quotes stay as they
// are, which is valid because the text only goes between tags, not into attributes.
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

// The strings come out in the map's sorted order, while keys keep the order and repeats of the
// vector.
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

// Objects: 0 the root dictionary, 1 true, then the strings of `strings` (each key, then its
// value), "Nested" and the dictionary under it when nested, then `keys`.
std::string binaryList(const std::map<std::string, std::string>& strings,
                       const std::vector<std::string>& keys, bool nested) {
    BinaryList list;
    // Numbers 0 and 1 are taken by the root and the shared true. With one string, two keys and
    // nesting, the string pair is 2 and 3, "Nested" is 4, its dictionary 5 and the keys 6 and 7.
    // The additions below must follow this same order.
    std::uint64_t next = 2;
    std::vector<std::uint64_t> rootKeys;
    std::vector<std::uint64_t> rootValues;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        rootKeys.push_back(next++);
        rootValues.push_back(next++);
    }
    if (nested) {
        rootKeys.push_back(next++);
        rootValues.push_back(next++);
    }
    std::vector<std::uint64_t> keyRefs;
    // A repeated key gets a string object of its own each time, not a second reference to the
    // first.
    for (std::size_t i = 0; i < keys.size(); ++i) keyRefs.push_back(next + i);
    const std::vector<std::uint64_t> trues(keys.size(), 1);
    if (!nested) {
        rootKeys.insert(rootKeys.end(), keyRefs.begin(), keyRefs.end());
        rootValues.insert(rootValues.end(), trues.begin(), trues.end());
    }
    list.dictionary(rootKeys, rootValues);
    // Kind 0 with count 9 gives the single byte 0x09. It has to be added second, as every key's
    // value refers to object 1.
    list.leaf(0x0, 0x9, "");  // true
    for (const auto& [key, value] : strings) {
        list.string(key);
        list.string(value);
    }
    if (nested) {
        list.string("Nested");
        list.dictionary(keyRefs, trues);
    }
    for (const std::string& key : keys) list.string(key);
    return list.bytes();
}

}  // namespace

std::string deepBinaryPropertyList(std::size_t levels,
                                   const std::map<std::string, std::string>& strings) {
    BinaryList list;
    putRoot(list, strings, "Nested");
    for (std::size_t level = 0; level < levels; ++level) {
        if (level + 1 == levels) {
            list.array({});
        } else {
            // next() is still this array's own number here, so + 1 names the array of the
            // following round. With no strings and three levels, array 2 holds 3, 3 holds 4, and 4
            // is the empty one.
            list.array({list.next() + 1});
        }
    }
    return list.bytes();
}

std::string sharedBinaryPropertyList(std::size_t doublings,
                                     const std::map<std::string, std::string>& strings,
                                     bool dictionaries) {
    BinaryList list;
    putRoot(list, strings, "Shared");
    // Written from the top down: container k holds container k + 1 twice.
    const std::uint64_t first = list.next();
    // The containers, counting the empty last one, take doublings + 1 numbers, and the two key
    // strings follow. With no strings and three doublings, first is 2, the containers are 2 to 5,
    // and "a" and "b" are 6 and 7. A reader that expands every reference makes 1 + 2 + 4 + 8 = 15
    // containers.
    const std::uint64_t keyA = first + doublings + 1;
    for (std::size_t level = 0; level < doublings; ++level) {
        const std::uint64_t below = first + level + 1;
        if (dictionaries) {
            list.dictionary({keyA, keyA + 1}, {below, below});
        } else {
            list.array({below, below});
        }
    }
    list.array({});
    // Added for arrays too, where nothing refers to them.
    list.string("a");
    list.string("b");
    return list.bytes();
}

std::string sharedLeafBinaryPropertyList(SharedLeaf leaf, std::size_t bytes, std::size_t references,
                                         const std::map<std::string, std::string>& strings) {
    // The list has 2 * strings.size() + 4 objects, at most 202 for 99 strings, so one byte can
    // number them all. The array then costs one byte per reference, which keeps the file small
    // beside what a copying reader builds.
    BinaryList list(strings.size() < 100 ? 1 : 4);
    putRoot(list, strings, "Shared");
    // The array added next takes next() itself, so the leaf comes one after it.
    const std::uint64_t shared = list.next() + 1;
    list.array(std::vector<std::uint64_t>(references, shared));
    switch (leaf) {
        case SharedLeaf::ascii:
            list.leaf(0x5, bytes, std::string(bytes, 'x'));
            break;
        case SharedLeaf::data:
            list.leaf(0x4, bytes, std::string(bytes, '\x7f'));
            break;
        // The count of a UTF-16 leaf is in units, not bytes, so an odd size is rounded down: 5
        // bytes give 2 units.
        case SharedLeaf::utf16: {
            std::string units;
            for (std::size_t i = 0; i < bytes / 2; ++i) units += "\x20\xAC";  // U+20AC, big-endian
            list.leaf(0x6, bytes / 2, units);
            break;
        }
    }
    return list.bytes();
}

std::string deepXMLPropertyList(std::size_t levels,
                                const std::map<std::string, std::string>& strings) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : strings) {
        // Unlike xmlList, this inserts keys and values without escaping, so they must already be
        // valid XML text.
        out += "<key>" + key + "</key><string>" + value + "</string>";
    }
    out += "<key>Nested</key>";
    // One level takes 15 characters, 7 to open and 8 to close; the 32 more cover the closing tags
    // of the list.
    out.reserve(out.size() + levels * 15 + 32);
    for (std::size_t level = 0; level < levels; ++level) out += "<array>";
    for (std::size_t level = 0; level < levels; ++level) out += "</array>";
    return out + "</dict></plist>\n";
}

std::string deepXMLPropertyListBehindASubset(std::size_t levels,
                                             const std::map<std::string, std::string>& strings) {
    std::string list = deepXMLPropertyList(levels, strings);
    // Must equal the first line written by deepXMLPropertyList, since its length is where the
    // document type is inserted.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    list.insert(declaration.size(), "<!DOCTYPE plist [ ' ]>\n");
    return list + "<!-- ' ] -->\n";
}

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
        // The hash of the common start is computed once and only extended for the two letters,
        // whatever bytes the prefix holds.
        const std::uint32_t hash = djb2(start);
        for (const char first : letters) {
            const std::uint32_t before = (hash * 33 + static_cast<std::uint32_t>(first)) * 33;
            // The value that, added to before, clears the low 12 bits of the sum: if before ends
            // in 0xFBF, this is 0x041, the letter A. Wrapping at 32 bits does not disturb those
            // bits.
            const std::uint32_t second = (0u - before) & 0xFFF;
            // The bound must come before the cast to char, which could cut a value such as 0x141
            // down to a letter that does not give the wanted hash.
            if (second < 128 && letters.find(static_cast<char>(second)) != letters.npos) {
                keys.push_back(start + first + static_cast<char>(second));
                // The outer condition is tested only once per stem, so without this a stem with
                // several matches could exceed count.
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
        // Six digits is a minimum: from 1000000 on the keys grow longer but stay distinct.
        std::snprintf(key, sizeof key, "Key%06zu", i);
        keys.emplace_back(key);
    }
    return keys;
}

// Takes its own copy of the keys and extends it: A, B with times 2 gives A, B, B, B. An empty list
// has no last key and comes back empty.
std::vector<std::string> withLastRepeated(std::vector<std::string> keys, std::size_t times) {
    if (keys.empty()) return keys;
    const std::string last = keys.back();
    keys.insert(keys.end(), times, last);
    return keys;
}

}  // namespace tolvane::test
