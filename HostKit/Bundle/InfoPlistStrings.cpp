#include "HostKit/Bundle/InfoPlistStrings.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane::hostkit {

namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

std::optional<std::vector<char>> readCappedFrom(int fd, std::size_t maxBytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        return std::nullopt;
    }
    std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;  // shrank under us or failed: treat as unreadable
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<std::vector<char>> readCapped(const std::string& path, std::size_t maxBytes) {
    // O_NOFOLLOW on the last component only; callers pass a bundle they found
    // themselves, the plist inside it must not be a link to elsewhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto result = readCappedFrom(fd, maxBytes);
    ::close(fd);
    return result;
}

// Big-endian unsigned integer of `width` bytes at `at`; none past the end.
std::optional<std::uint64_t> bigEndian(const unsigned char* bytes, std::size_t size,
                                       std::uint64_t at, std::uint64_t width) {
    if (width == 0 || width > 8 || at > size || width > size - at) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

// Whether a binary property list holds a string object with a NUL in it.
// Every entry of the offset table is looked at, also past a damaged one:
// the parser only refuses an entry that is used. A list whose trailer does
// not add up is left to the parser, which refuses it.
bool binaryListHasNulInString(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t headerBytes = 8;  // "bplist00"
    constexpr std::size_t trailerBytes = 32;
    if (size < headerBytes + trailerBytes || std::memcmp(bytes, "bplist", 6) != 0) return false;
    const std::size_t trailer = size - trailerBytes;
    const std::uint64_t offsetWidth = bytes[trailer + 6];
    const auto objects = bigEndian(bytes, size, trailer + 8, 8);
    const auto table = bigEndian(bytes, size, trailer + 24, 8);
    if (!objects || !table || offsetWidth == 0 || offsetWidth > 8 || *objects > size) return false;
    for (std::uint64_t i = 0; i < *objects; ++i) {
        const auto offset = bigEndian(bytes, size, *table + i * offsetWidth, offsetWidth);
        if (!offset || *offset >= trailer) continue;
        const unsigned marker = bytes[*offset];
        const unsigned kind = marker >> 4;  // 0x5 ASCII, 0x6 UTF-16BE
        if (kind != 0x5 && kind != 0x6) continue;
        std::uint64_t start = *offset + 1;
        std::optional<std::uint64_t> count = marker & 0x0F;
        if (*count == 0x0F) {  // the count follows as an integer object 0x1N of 2^N bytes
            if (start >= trailer || (bytes[start] >> 4) != 0x1) continue;
            const std::uint64_t width = std::uint64_t{1} << (bytes[start] & 0x0F);
            count = bigEndian(bytes, size, start + 1, width);
            start += 1 + width;
        }
        const std::uint64_t unit = kind == 0x5 ? 1 : 2;
        if (!count || start > trailer || *count > (trailer - start) / unit) continue;
        for (std::uint64_t c = 0; c < *count; ++c) {
            const std::uint64_t at = start + c * unit;
            if (bytes[at] == 0 && (unit == 1 || bytes[at + 1] == 0)) return true;
        }
    }
    return false;
}

// Whether an XML property list holds a NUL, raw or as a character
// reference ("&#0;", "&#x00;"); XML allows neither.
bool xmlListHasNul(const char* text, std::size_t size) {
    if (std::memchr(text, 0, size) != nullptr) return true;
    const std::string_view xml(text, size);
    for (std::size_t at = xml.find("&#"); at != std::string_view::npos;
         at = xml.find("&#", at + 2)) {
        std::size_t i = at + 2;
        if (i < size && (xml[i] == 'x' || xml[i] == 'X')) ++i;
        const std::size_t digits = i;
        while (i < size && xml[i] == '0') ++i;
        if (i > digits && i < size && xml[i] == ';') return true;
    }
    return false;
}

// libplist keeps a string's stored length but hands the string out as C
// text, and asserts (aborting the process) that the two agree when a key or
// a string value is read. No real Info.plist has a NUL in a string, so a
// list with one is refused before it is parsed.
bool holdsNulInString(const void* bytes, std::size_t size) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    if (size >= 6 && std::memcmp(data, "bplist", 6) == 0)
        return binaryListHasNulInString(data, size);
    return xmlListHasNul(static_cast<const char*>(bytes), size);
}

// libplist's binary reader descends one call per level of nesting, and the
// freeing of any tree does too: about 110,000 nested arrays (under 1 MB)
// overflow an 8 MiB stack. Real Info.plists nest a handful of levels, so a
// list nested deeper than this is refused before libplist sees it; at this
// depth libplist needs some tens of KiB of stack.
constexpr std::size_t maximumNestingDepth = 256;

// Whether every path from the top object of a binary property list through
// its arrays, sets and dictionaries stays within `maximumNestingDepth`
// containers. Any object reference, offset or count that does not add up
// answers false: the parser would refuse such a list anyway. A cycle answers
// false too. Iterative, and its memory is bounded by the depth cap.
bool binaryListNestsWithinCap(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t headerBytes = 8;
    constexpr std::size_t trailerBytes = 32;
    if (size < headerBytes + trailerBytes) return false;
    const std::size_t trailer = size - trailerBytes;
    const std::uint64_t offsetWidth = bytes[trailer + 6];
    const std::uint64_t refWidth = bytes[trailer + 7];
    const auto objects = bigEndian(bytes, size, trailer + 8, 8);
    const auto top = bigEndian(bytes, size, trailer + 16, 8);
    const auto table = bigEndian(bytes, size, trailer + 24, 8);
    if (!objects || !top || !table || offsetWidth == 0 || offsetWidth > 8 || refWidth == 0 ||
        refWidth > 8 || *objects > size || *top >= *objects) {
        return false;
    }
    const auto offsetOf = [&](std::uint64_t object) -> std::optional<std::uint64_t> {
        const auto offset = bigEndian(bytes, size, *table + object * offsetWidth, offsetWidth);
        if (!offset || *offset < headerBytes || *offset >= trailer) return std::nullopt;
        return offset;
    };
    // Where a container's references start and how many there are; nothing
    // for an object that holds no others.
    struct Refs {
        std::uint64_t start = 0;
        std::uint64_t count = 0;
    };
    bool broken = false;
    const auto refsOf = [&](std::uint64_t object) -> std::optional<Refs> {
        const auto offset = offsetOf(object);
        if (!offset) {
            broken = true;
            return std::nullopt;
        }
        const unsigned marker = bytes[*offset];
        const unsigned kind = marker >> 4;  // 0xA array, 0xB ordered set, 0xC set, 0xD dictionary
        if (kind < 0xA || kind > 0xD) return std::nullopt;
        std::uint64_t start = *offset + 1;
        std::optional<std::uint64_t> count = marker & 0x0F;
        if (*count == 0x0F) {
            if (start >= trailer || (bytes[start] >> 4) != 0x1 || (bytes[start] & 0x0F) > 3) {
                broken = true;
                return std::nullopt;
            }
            const std::uint64_t width = std::uint64_t{1} << (bytes[start] & 0x0F);
            count = bigEndian(bytes, size, start + 1, width);
            start += 1 + width;
        }
        const std::uint64_t refs = kind == 0xD ? 2 : 1;
        if (!count || start > trailer || *count > (trailer - start) / (refs * refWidth)) {
            broken = true;
            return std::nullopt;
        }
        return Refs{start, *count * refs};
    };

    // Depth-first over the containers; an object is done once all paths below
    // it were measured, and its height is kept so a shared one is walked once.
    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(*objects), unseen);
    std::vector<std::uint16_t> height(static_cast<std::size_t>(*objects), 0);
    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next = 0;
    };
    std::vector<Frame> path;
    const auto enter = [&](std::uint64_t object) -> bool {
        const auto refs = refsOf(object);
        if (broken) return false;
        if (!refs) {
            state[object] = done;
            return true;
        }
        if (path.size() >= maximumNestingDepth) return false;
        state[object] = open;
        height[object] = 1;
        path.push_back(Frame{object, *refs});
        return true;
    };
    if (!enter(*top)) return false;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.refs.count) {
            const std::uint64_t object = frame.object;
            state[object] = done;
            path.pop_back();
            if (!path.empty()) {
                auto& parent = height[path.back().object];
                parent = std::max<std::uint16_t>(parent, height[object] + 1);
            }
            continue;
        }
        const auto child =
            bigEndian(bytes, size, frame.refs.start + frame.next * refWidth, refWidth);
        ++frame.next;
        if (!child || *child >= *objects || state[*child] == open) return false;
        if (state[*child] == done) {
            auto& own = height[frame.object];
            own = std::max<std::uint16_t>(own, height[*child] + 1);
            if (path.size() - 1 + height[*child] + 1 > maximumNestingDepth) return false;
            continue;
        }
        if (!enter(*child)) return false;
    }
    return true;
}

// Whether the elements of an XML property list nest within
// `maximumNestingDepth`. A small tokenizer of the XML a property list may
// hold: declarations, processing instructions, comments and CDATA sections are
// skipped; each other tag opens or closes an element, and a closing tag must
// match the one open. Anything it cannot read unambiguously (an unterminated
// construct, a "<" or ">" inside an attribute's quotes, a stray closing tag)
// answers false, so libplist never reads a structure the count did not see.
bool xmlListNestsWithinCap(std::string_view xml) {
    std::vector<std::string_view> open;
    std::size_t at = 0;
    const auto skipPast = [&](std::string_view end) {
        const std::size_t found = xml.find(end, at);
        if (found == std::string_view::npos) return false;
        at = found + end.size();
        return true;
    };
    const auto isNameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == ':';
    };
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<?")) {
            if (!skipPast("?>")) return false;
        } else if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) return false;
        } else if (rest.starts_with("<![CDATA[")) {
            if (!skipPast("]]>")) return false;
        } else if (rest.starts_with("<!")) {
            // The document type: quoted identifiers and an internal subset in
            // brackets, which holds no "<" a property list needs.
            char quote = 0;
            int brackets = 0;
            std::size_t i = at + 2;
            for (; i < xml.size(); ++i) {
                const char c = xml[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    --brackets;
                } else if (c == '<') {
                    return false;
                } else if (c == '>' && brackets <= 0) {
                    break;
                }
            }
            if (i >= xml.size()) return false;
            at = i + 1;
        } else {
            const bool closing = rest.starts_with("</");
            std::size_t i = at + (closing ? 2 : 1);
            const std::size_t nameStart = i;
            while (i < xml.size() && isNameChar(xml[i])) ++i;
            const std::string_view name = xml.substr(nameStart, i - nameStart);
            if (name.empty()) return false;
            char quote = 0;
            for (; i < xml.size(); ++i) {
                const char c = xml[i];
                if (quote != 0) {
                    if (c == '<' || c == '>') return false;
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '<') {
                    return false;
                } else if (c == '>') {
                    break;
                }
            }
            if (i >= xml.size()) return false;
            const bool empty = !closing && xml[i - 1] == '/';
            at = i + 1;
            if (closing) {
                if (open.empty() || open.back() != name) return false;
                open.pop_back();
            } else if (!empty) {
                if (open.size() >= maximumNestingDepth) return false;
                open.push_back(name);
            }
        }
    }
    return true;
}

// Whether the property list nests shallow enough to be handed to libplist.
bool nestsWithinCap(const void* bytes, std::size_t size) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    if (size >= 6 && std::memcmp(data, "bplist", 6) == 0) {
        return binaryListNestsWithinCap(data, size);
    }
    return xmlListNestsWithinCap(std::string_view(static_cast<const char*>(bytes), size));
}

}  // namespace

std::optional<std::map<std::string, std::string>> readInfoPlistStrings(
    const std::string& bundlePath, std::size_t maxBytes) {
    const std::optional<std::vector<char>> bytes =
        readCapped(bundlePath + "/Contents/Info.plist", maxBytes);
    if (!bytes) return std::nullopt;
    return parseInfoPlistStrings(bytes->data(), bytes->size());
}

std::optional<std::map<std::string, std::string>> readInfoPlistStringsAt(int bundleFd,
                                                                         std::size_t maxBytes) {
    const int contents =
        ::openat(bundleFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (contents < 0) return std::nullopt;
    const int fd = ::openat(contents, "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(contents);
    if (fd < 0) return std::nullopt;
    const auto bytes = readCappedFrom(fd, maxBytes);
    ::close(fd);
    if (!bytes) return std::nullopt;
    return parseInfoPlistStrings(bytes->data(), bytes->size());
}

std::optional<std::map<std::string, std::string>> parseInfoPlistStrings(const void* bytes,
                                                                        std::size_t size) {
    if (bytes == nullptr || size == 0 || size > UINT32_MAX) return std::nullopt;
    if (holdsNulInString(bytes, size) || !nestsWithinCap(bytes, size)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(static_cast<const char*>(bytes), static_cast<std::uint32_t>(size), &raw);
    const std::unique_ptr<void, PlistFree> root(raw);
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

    std::map<std::string, std::string> strings;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(raw, &iter);
    if (iter == nullptr) return strings;
    while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(raw, iter, &key, &value);
        if (value == nullptr) {
            std::free(key);
            break;
        }
        if (key != nullptr && plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            if (text != nullptr) strings.emplace(key, text);
            std::free(text);
        }
        std::free(key);
    }
    std::free(iter);
    return strings;
}

}  // namespace tolvane::hostkit
