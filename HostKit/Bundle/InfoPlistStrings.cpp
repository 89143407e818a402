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

std::optional<std::vector<char>> readCapped(const std::string& path, std::size_t maxBytes) {
    // O_NOFOLLOW on the last component only; callers pass a bundle they found
    // themselves, the plist inside it must not be a link to elsewhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<char>> result;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= maxBytes) {
        std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        bool failed = false;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                failed = true;  // shrank under us or failed: treat as unreadable
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        if (!failed) result = std::move(bytes);
    }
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

}  // namespace

std::optional<std::map<std::string, std::string>> readInfoPlistStrings(
    const std::string& bundlePath, std::size_t maxBytes) {
    const std::optional<std::vector<char>> bytes =
        readCapped(bundlePath + "/Contents/Info.plist", maxBytes);
    if (!bytes) return std::nullopt;
    return parseInfoPlistStrings(bytes->data(), bytes->size());
}

std::optional<std::map<std::string, std::string>> parseInfoPlistStrings(const void* bytes,
                                                                        std::size_t size) {
    if (bytes == nullptr || size == 0 || size > UINT32_MAX) return std::nullopt;
    if (holdsNulInString(bytes, size)) return std::nullopt;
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
