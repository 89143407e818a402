#include "HostKit/Bundle/InfoPlistStrings.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// libplist reads a list as binary when it starts with this magic, and as XML
// otherwise; every check here goes the same way.
bool isBinaryList(const void* bytes, std::size_t size) {
    return size >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
}

// Whether a binary property list holds a string object with a NUL in it.
// Every entry of the offset table is looked at, also past a damaged one:
// the parser only refuses an entry that is used. A list whose trailer does
// not add up is left to the parser, which refuses it.
bool binaryListHasNulInString(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t headerBytes = 8;  // "bplist00"
    constexpr std::size_t trailerBytes = 32;
    if (size < headerBytes + trailerBytes) return false;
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
            // Wider than 8 bytes: never parsed, binaryListWithinCaps refuses it.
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
    if (isBinaryList(bytes, size))
        return binaryListHasNulInString(static_cast<const unsigned char*>(bytes), size);
    return xmlListHasNul(static_cast<const char*>(bytes), size);
}

// libplist's binary reader descends one call per level of nesting, and the
// freeing of any tree does too: about 110,000 nested arrays (under 1 MB)
// overflow an 8 MiB stack. Real Info.plists nest a handful of levels, so a
// list nested deeper than this is refused before libplist sees it; at this
// depth libplist needs some tens of KiB of stack.
constexpr std::size_t maximumNestingDepth = 256;

// libplist builds a node for every element of an XML list, and for a binary
// one every time an object is referenced, however often the same object is:
// 321 bytes of arrays each holding the one below twice made it build nodes
// for 12.8 s and take 2.8 GB. Real Info.plists build some hundreds of nodes,
// a few thousand at most; this many take libplist about 32 MB and 60 ms.
constexpr std::size_t maximumNodes = 250'000;

// libplist 2.2 allocates about 100 bytes for every node it builds (the node,
// its data and their allocation headers: 96 bytes measured for an empty
// array, 128 for a one-letter string and for each element of an XML list),
// and copies the bytes of every string, key and data object into a block of
// their own, again at each reference.
constexpr std::uint64_t nodeBytes = 128;

// The most libplist may build for one list, counted as `nodeBytes` a node
// plus the bytes it copies. A real Info.plist builds some tens of KiB; the
// largest file any reader takes (a game's, 4 MiB) builds a few times its
// size when nothing in it is shared. 32 MiB is eight times that file cap and
// about what the node cap already allows of bare nodes (250,000 x 128 bytes),
// and keeps libplist's peak under some 50 MB. Without it one 10 KB string
// referenced 200,000 times from a 361 KB game archive had libplist build
// 2 GB (4 GB peak under the sanitizers) and install the game.
constexpr std::uint64_t maximumBuiltBytes = 32 * 1024 * 1024;

// Whether libplist would build the tree of a binary property list within
// `maximumNestingDepth` levels of arrays, sets and dictionaries,
// `maximumNodes` nodes and `maximumBuiltBytes`, read as libplist reads it:
// every reference parses its object anew with all below it, so an object
// counts each time it is reached, a string, key or data object with all its
// bytes. Any trailer, offset, count or reference that does not add up, or an
// object whose bytes run past the start of the offset table, answers false,
// and so does a cycle: libplist refuses such a list too, but only after
// building all it read before the fault. Each object is measured once and
// its height, nodes and bytes kept, so the walk takes time in proportion to
// the objects and references, never to the nodes; it is iterative, its path
// bounded by the depth cap.
bool binaryListWithinCaps(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t headerBytes = 8;
    constexpr std::size_t trailerBytes = 32;
    if (size < headerBytes + trailerBytes) return false;
    const std::size_t trailer = size - trailerBytes;
    const std::uint64_t offsetWidth = bytes[trailer + 6];
    const std::uint64_t refWidth = bytes[trailer + 7];
    const auto objects = bigEndian(bytes, size, trailer + 8, 8);
    const auto top = bigEndian(bytes, size, trailer + 16, 8);
    const auto tableAt = bigEndian(bytes, size, trailer + 24, 8);
    if (!objects || !top || !tableAt || offsetWidth == 0 || offsetWidth > 8 || refWidth == 0 ||
        refWidth > 8 || *objects == 0 || *top >= *objects || *tableAt < headerBytes ||
        *tableAt >= trailer || *objects > (trailer - *tableAt) / offsetWidth) {
        return false;
    }
    // Objects lie between the header and the offset table, and nothing of
    // one is read past the table's start: libplist bounds them so.
    const std::uint64_t table = *tableAt;

    // Where a container's references start and how many there are, none for
    // an object that holds no others; and the bytes libplist builds for the
    // object itself at each reference.
    struct Refs {
        bool container = false;
        std::uint64_t start = 0;
        std::uint64_t count = 0;
        std::uint64_t bytes = nodeBytes;
    };
    const auto refsOf = [&](std::uint64_t object) -> std::optional<Refs> {
        const auto offset = bigEndian(bytes, size, table + object * offsetWidth, offsetWidth);
        if (!offset || *offset < headerBytes || *offset >= table) return std::nullopt;
        const unsigned marker = bytes[*offset];
        // 0x4 data, 0x5 ASCII, 0x6 UTF-16BE, 0xA array, 0xC set, 0xD dictionary
        const unsigned kind = marker >> 4;
        const bool container = kind == 0xA || kind == 0xC || kind == 0xD;
        const bool leaf = kind == 0x4 || kind == 0x5 || kind == 0x6;
        std::uint64_t start = *offset + 1;
        std::uint64_t count = marker & 0x0F;
        if (count == 0x0F && (container || leaf)) {
            // The count follows as an integer object 0x1N of 2^N bytes.
            // libplist takes any N and reads the last 8 bytes of a wider one;
            // no writer makes one wider than 8, and none is accepted here.
            if (start >= table || (bytes[start] >> 4) != 0x1 || (bytes[start] & 0x0F) > 3) {
                return std::nullopt;
            }
            const std::uint64_t width = std::uint64_t{1} << (bytes[start] & 0x0F);
            const auto wide = bigEndian(bytes, table, start + 1, width);
            if (!wide) return std::nullopt;
            count = *wide;
            start += 1 + width;
        }
        if (leaf) {
            // A count of bytes for data and ASCII, of 2-byte units for
            // UTF-16, which libplist keeps as UTF-8: up to 3 bytes a unit
            // (a surrogate pair takes 4 for its 2). Strings end in a NUL.
            const std::uint64_t unit = kind == 0x6 ? 2 : 1;
            if (start > table || count > (table - start) / unit) return std::nullopt;
            const std::uint64_t built = kind == 0x4   ? count
                                        : kind == 0x5 ? count + 1
                                                      : count * 3 + 1;
            return Refs{false, 0, 0, nodeBytes + built};
        }
        if (!container) return Refs{};
        const std::uint64_t perEntry = kind == 0xD ? 2 : 1;  // a key and a value
        if (start > table || count > (table - start) / (perEntry * refWidth)) return std::nullopt;
        return Refs{true, start, count * perEntry};
    };

    // Depth-first over the containers. For a measured object, the nodes and
    // bytes libplist builds from it and the levels of containers at and
    // below it; `open` while it is on the path. Both counts stay within
    // their caps, which fit 32 bits.
    constexpr std::uint32_t unseen = 0;
    constexpr std::uint32_t open = UINT32_MAX;
    static_assert(maximumBuiltBytes < open);
    std::vector<std::uint32_t> nodes(static_cast<std::size_t>(*objects), unseen);
    std::vector<std::uint32_t> built(static_cast<std::size_t>(*objects), 0);
    std::vector<std::uint16_t> height(static_cast<std::size_t>(*objects), 0);
    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next = 0;
        std::uint64_t nodes = 1;
        std::uint64_t bytes = nodeBytes;
        std::uint16_t height = 1;
    };
    std::vector<Frame> path;
    // Measures an object that holds no others at once; opens a container on
    // the path. False when it cannot be read or would nest too deep or
    // build too much on its own.
    const auto enter = [&](std::uint64_t object) {
        const auto refs = refsOf(object);
        if (!refs) return false;
        if (!refs->container) {
            if (refs->bytes > maximumBuiltBytes) return false;
            nodes[object] = 1;
            built[object] = static_cast<std::uint32_t>(refs->bytes);
            return true;
        }
        if (path.size() >= maximumNestingDepth) return false;
        nodes[object] = open;
        path.push_back(Frame{object, *refs});
        return true;
    };
    // Adds a measured object below the container on top of the path; false
    // when that passes a cap.
    const auto add = [&](std::uint64_t child) {
        Frame& frame = path.back();
        frame.nodes += nodes[child];
        frame.bytes += built[child];
        frame.height = std::max<std::uint16_t>(frame.height, height[child] + 1);
        return frame.nodes <= maximumNodes && frame.bytes <= maximumBuiltBytes &&
               path.size() - 1 + frame.height <= maximumNestingDepth;
    };

    if (!enter(*top)) return false;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.refs.count) {
            const std::uint64_t object = frame.object;
            nodes[object] = static_cast<std::uint32_t>(frame.nodes);
            built[object] = static_cast<std::uint32_t>(frame.bytes);
            height[object] = frame.height;
            path.pop_back();
            if (!path.empty() && !add(object)) return false;
            continue;
        }
        const auto child =
            bigEndian(bytes, table, frame.refs.start + frame.next * refWidth, refWidth);
        ++frame.next;
        if (!child || *child >= *objects || nodes[*child] == open) return false;
        if (nodes[*child] == unseen && !enter(*child)) return false;
        if (nodes[*child] != open && !add(*child)) return false;
    }
    return true;
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool onlyXMLSpace(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isXMLSpace);
}

// Whether double quotes come in pairs: a reader that skips quoted text and
// one that does not then find the same first ">" or "?>" after them.
bool quotesPair(std::string_view text) {
    return std::count(text.begin(), text.end(), '"') % 2 == 0;
}

bool holdsMarkup(std::string_view text) { return text.find_first_of("<>") != text.npos; }

// Where a tag or document type that goes on at `from` ends, read as XML
// reads it: the first ">" outside values quoted with either quote, each
// running to the next of its own quote. None when it holds a "<" or a "[" (an
// internal subset) first, or does not end.
std::size_t xmlMarkupEnd(std::string_view xml, std::size_t from) {
    for (std::size_t i = from; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = xml.find(c, i + 1);
            if (close == xml.npos || xml.substr(i + 1, close - i - 1).find('<') != xml.npos) {
                return xml.npos;
            }
            i = close;
        } else if (c == '<' || c == '[') {
            return xml.npos;
        } else if (c == '>') {
            return i;
        }
    }
    return xml.npos;
}

// The same read as libplist 2.2 reads it: the first of `stops` outside
// double-quoted text; an apostrophe is plain text to it. None when it does
// not end.
std::size_t parserMarkupEnd(std::string_view xml, std::size_t from, std::string_view stops) {
    for (std::size_t i = from; i < xml.size(); ++i) {
        if (xml[i] == '"') {
            i = xml.find('"', i + 1);
            if (i == xml.npos) return xml.npos;
        } else if (stops.find(xml[i]) != stops.npos) {
            return i;
        }
    }
    return xml.npos;
}

// Where a tag's attributes or a document type's identifiers that go on at
// `from` end, when XML and libplist end them at the same ">"; none when they
// part. libplist ends a tag at the first "<" or ">", and a document type at
// the first "[" or ">", outside double quotes. So single-quoted values are
// taken unless they hold a ">", "<", "[" or a double quote that pairs
// differently, and a double-quoted value may hold an apostrophe.
std::size_t agreedMarkupEnd(std::string_view xml, std::size_t from, std::string_view stops) {
    const std::size_t end = xmlMarkupEnd(xml, from);
    return end != xml.npos && parserMarkupEnd(xml, from, stops) == end ? end : xml.npos;
}

// libplist 2.2 decodes the references in the text of a string or a key in
// place: at each one it moves all of the text after it, up to the next
// comment, CDATA section or tag, down over the reference. The bytes it moves
// grow with the square of the references in one run of text: 800,000 "&amp;"
// in one 4 MB string moved 1.6 TB and took 38 s, 200,000 in 1 MB 2.5 s.
// Real Info.plists hold a few references in a string ("&amp;", "&#169;"), so
// a list is refused when decoding its references would move more than this,
// summed over the list. Each reference moves at most the bytes of its own
// string, so any list within a game's cap whose strings and keys hold up to
// 1,000 references each stays within it: 800 strings of 1,000 "&amp;" move
// 2 GB (80 ms), a thousand references ahead of 4 MB of text, the slowest such
// list, 4 GB (0.12 s).
constexpr std::uint64_t maximumReferenceMoves = std::uint64_t{4} << 30;  // 4 GiB
static_assert(maximumReferenceMoves >= 1'000 * std::uint64_t{maxGameInfoPlistBytes});

// The bytes libplist moves decoding the references of one run of text, as
// above: for each, the text after its ";" and the terminating NUL. None when
// an "&" starts no reference a property list may use: one of the five
// predefined entities or a character number. Without an internal subset,
// which is refused, no other entity can be declared.
std::optional<std::uint64_t> referenceMoves(std::string_view text) {
    std::uint64_t moved = 0;
    for (std::size_t at = text.find('&'); at != text.npos; at = text.find('&', at + 1)) {
        const std::size_t end = text.find(';', at);
        if (end == text.npos) return std::nullopt;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        moved += text.size() - end;
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") {
            continue;
        }
        if (!name.starts_with('#')) return std::nullopt;
        const bool hex = name.starts_with("#x");
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [hex](char c) {
                return (c >= '0' && c <= '9') ||
                       (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
            })) {
            return std::nullopt;
        }
    }
    return moved;
}

bool referencesAreKnown(std::string_view text) { return referenceMoves(text).has_value(); }

// libplist 2.2 keeps a dictionary's keys in the list of its children and,
// once it holds more than 250 keys, also in a hash table of 4,096 chains,
// picked by the low 12 bits of a djb2 hash of the key; the table never grows.
// An XML list's keys go in one by one: each is first looked up (along all the
// keys so far while there is no table, else along its chain), then added
// (along its chain again); a comparison with a key in a chain runs over the
// bytes the two share when they are of the same length, one with a key in
// the list whatever the lengths. So keys chosen to share a chain make the
// work grow with the square of their number: 124,000 such keys (2.85 MB)
// took libplist 400 s. A key given twice replaces the value before it,
// walking the dictionary's children to find it and again to put the new one
// in its place: 62,000 keys and then the last of them 62,000 times more
// (3.1 MB) took 705 s. A binary list's keys are only appended, in time with
// their number.
//
// No real Info.plist gives a key twice in one dictionary, and whichever value
// one reader took another would take the other, so such a list is refused in
// either form. The rest is counted as libplist will do it: a step along a
// chain as `chainStepWork` (the entries lie all over the heap: 90 to 190 ns
// a step measured), a step along the list as `listStepWork` (the children lie
// in the order they were built: about 20 ns), and each 64 bytes a comparison
// may run over as one more, every key of a chain counted as of the same
// length. A list whose work would pass `maximumDictionaryWork`, summed over
// its dictionaries, is refused: about 6 million chain steps, a second of the
// parser's time. 124,000 plain keys, as many as the node cap lets a list
// hold, take some 4 to 5.4 million (0.4 to 0.8 s); spread evenly over the
// chains, 3.7 million. A real Info.plist's few hundred keys take a few
// thousand.
constexpr std::uint64_t listStepWork = 1;
constexpr std::uint64_t chainStepWork = 8;
constexpr std::uint64_t comparedBytesPerWork = 64;
constexpr std::uint64_t maximumDictionaryWork = 50'000'000;
constexpr std::size_t dictionaryListedKeys = 250;  // looked up along the list, the table after
constexpr std::size_t dictionaryChains = 4096;

// The chain libplist files a key under: djb2 over the key's bytes, each taken
// as a signed char, as the parser's own hash does on this platform.
std::size_t dictionaryChain(std::string_view key) {
    std::uint32_t hash = 5381;
    for (const char c : key) {
        hash = (hash << 5) + hash + static_cast<std::uint32_t>(static_cast<signed char>(c));
    }
    return hash & (dictionaryChains - 1);
}

// The work libplist does on the keys of one XML dictionary, key by key, and
// whether the keys are distinct, once all of them are in.
class DictionaryWork {
public:
    // Counts the work of one more key into `total`; false once that passes
    // `maximumDictionaryWork`.
    bool add(std::string_view key, std::uint64_t& total) {
        std::uint64_t work = 0;
        if (keys_.size() <= dictionaryListedKeys) {
            // Looked up along every key so far; each comparison stops at the
            // first difference, within the new key and its terminating NUL.
            work = keys_.size() * (listStepWork + (key.size() + 1) / comparedBytesPerWork);
        }
        if (keys_.size() == dictionaryListedKeys) {
            // The table comes with this key: each key so far and this one
            // are added along their chains, one after the other.
            chains_.resize(dictionaryChains);
            for (const std::string_view earlier : keys_) work += addToChain(earlier);
            work += addToChain(key);
        } else if (keys_.size() > dictionaryListedKeys) {
            // Looked up along its chain, then added along it once more.
            work += walk(key) + addToChain(key);
        }
        keys_.push_back(key);
        if (work > maximumDictionaryWork - total) return false;
        total += work;
        return true;
    }

    // Whether no key came twice; sorted, so no choice of keys makes this
    // slow.
    bool distinct() {
        std::sort(keys_.begin(), keys_.end());
        return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
    }

private:
    // A chain as the count of its keys and of their bytes, enough to bound
    // what a walk along it compares.
    struct Chain {
        std::uint64_t keys = 0;
        std::uint64_t bytes = 0;
    };

    // A walk along the whole chain of `key`: every key in it compared, each
    // over at most all of the new key and its NUL.
    std::uint64_t walk(std::string_view key) const {
        const Chain& chain = chains_[dictionaryChain(key)];
        return chain.keys * chainStepWork +
               std::min(chain.bytes, chain.keys * (key.size() + 1)) / comparedBytesPerWork;
    }

    std::uint64_t addToChain(std::string_view key) {
        const std::uint64_t work = walk(key);
        Chain& chain = chains_[dictionaryChain(key)];
        ++chain.keys;
        chain.bytes += key.size() + 1;
        return work;
    }

    std::vector<std::string_view> keys_;
    std::vector<Chain> chains_;
};

// Appends the text of a key as libplist decodes it: the predefined entities
// and character numbers as UTF-8. False where libplist refuses the reference
// (a number written in more than 8 characters with its "#", zero or past
// U+10FFFF), which fails the whole list.
bool appendDecoded(std::string& out, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t amp = text.find('&', at);
        out.append(text.substr(at, std::min(amp, text.size()) - at));
        if (amp == text.npos) break;
        const std::size_t end = text.find(';', amp);
        if (end == text.npos) return false;
        const std::string_view name = text.substr(amp + 1, end - amp - 1);
        at = end + 1;
        if (name == "amp") {
            out += '&';
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else {
            const bool hex = name.starts_with("#x") || name.starts_with("#X");
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (!name.starts_with('#') || name.size() > 8 || digits.empty()) return false;
            std::uint32_t value = 0;
            for (const char c : digits) {
                const int digit = c >= '0' && c <= '9'          ? c - '0'
                                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                : -1;
                if (digit < 0) return false;
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            }
            if (value == 0 || value > 0x10FFFF) return false;
            const auto byte = [&out](std::uint32_t b) { out += static_cast<char>(b); };
            if (value >= 0x10000) {
                byte(0xF0 + ((value >> 18) & 0x7));
                byte(0x80 + ((value >> 12) & 0x3F));
                byte(0x80 + ((value >> 6) & 0x3F));
                byte(0x80 + (value & 0x3F));
            } else if (value >= 0x800) {
                byte(0xE0 + ((value >> 12) & 0xF));
                byte(0x80 + ((value >> 6) & 0x3F));
                byte(0x80 + (value & 0x3F));
            } else if (value >= 0x80) {
                byte(0xC0 + ((value >> 6) & 0x1F));
                byte(0x80 + (value & 0x3F));
            } else {
                byte(value);
            }
        }
    }
    return true;
}

// What libplist keeps while it reads the text of one element, for each
// comment or CDATA section in it: a 32-byte record of the text before it and
// one of the section, with their allocation headers.
constexpr std::uint64_t textPartBytes = 96;

// Whether an XML property list nests its elements within
// `maximumNestingDepth`, holds at most `maximumNodes` of them and builds at
// most `maximumBuiltBytes`, counted on a reading that libplist is sure to
// share. XML shares nothing, so what libplist builds is bounded by the text:
// a node of `nodeBytes` for each element, and at most each byte of the text
// inside the root once more (references and base64 only shrink it), plus
// `textPartBytes` for each comment or CDATA section inside it, freed once its
// element is read (a string of 520,000 "<!---->a" took libplist 30 MB for
// its 4 MB); each is counted. libplist's reader is its own: it skips double-quoted text inside
// tags, processing instructions and the document type but takes apostrophes
// for plain text, ends an internal subset at the first "]>", and ends a
// comment at the first "-->". So only the forms where XML and libplist find
// the same end are taken: processing instructions (in the prolog) with double
// quotes in pairs and no "<" or ">"; a document type (once, in the prolog)
// with no internal subset, ending where both readers end it; comments;
// CDATA sections within the root element;
// tags ending where both readers end them, whose values hold no "<", each
// closing tag matching the element open; text whose references are
// predefined or character numbers, all of whose decoding moves at most
// `maximumReferenceMoves`; nothing but space and comments around the root
// element; no element inside one that is not an array or a dictionary, and
// no "plist" inside the root; in a dictionary, a key before each value, each
// key once, all of whose work stays within `maximumDictionaryWork`. Anything
// else answers false, so libplist never reads a structure the count did not
// see.
bool xmlListWithinCaps(std::string_view xml) {
    constexpr std::size_t none = std::string_view::npos;
    const auto isNameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == ':';
    };
    enum class Part { prolog, root, epilog };
    Part part = Part::prolog;
    bool typed = false;  // the document type was read
    std::vector<std::string_view> open;
    // The arrays and dictionaries open around the text, innermost last; for a
    // dictionary its keys' work and the key read for the value to come.
    struct Container {
        bool dictionary = false;
        DictionaryWork keys;
        std::optional<std::string_view> key;
    };
    std::vector<Container> containers;
    // While a dictionary's key is read, its text and CDATA sections (taken as they stand), as
    // they come. A key of one run of plain text is that text of the list; any other is decoded
    // into `decodedKeys`, whose strings stay where they are.
    bool readingKey = false;
    std::vector<std::pair<std::string_view, bool>> keyParts;
    std::deque<std::string> decodedKeys;
    std::uint64_t dictionaryWork = 0;
    const auto isContainer = [](std::string_view name) {
        return name == "dict" || name == "array" || name == "plist";
    };
    std::size_t elements = 0;
    std::uint64_t built = 0;
    std::uint64_t moves = 0;  // by the decoding of references, at most maximumReferenceMoves
    std::size_t at = 0;
    while (at < xml.size()) {
        const std::size_t tag = std::min(xml.find('<', at), xml.size());
        const std::string_view text = xml.substr(at, tag - at);
        if (part == Part::root) {
            const std::optional<std::uint64_t> moved = referenceMoves(text);
            if (!moved || *moved > maximumReferenceMoves - moves) return false;
            moves += *moved;
            built += text.size();
            if (readingKey && !text.empty()) keyParts.emplace_back(text, false);
        } else if (!onlyXMLSpace(text)) {
            return false;
        }
        if (tag == xml.size()) break;
        at = tag;
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<!--")) {
            // libplist, like XML, ends a comment at the first "-->" after its
            // "<!--"; a "--" inside, which XML forbids, changes neither end.
            const std::size_t end = xml.find("-->", at + 4);
            if (end == none) return false;
            if (part == Part::root) built += textPartBytes;
            at = end + 3;
        } else if (rest.starts_with("<?")) {
            // libplist looks for the end from the "?" on, so "<?>" would end
            // at once; it is no instruction any list needs.
            const std::size_t end = xml.find("?>", at + 1);
            if (part != Part::prolog || end == none || end < at + 2) return false;
            const std::string_view body = xml.substr(at + 2, end - at - 2);
            if (holdsMarkup(body) || !quotesPair(body)) return false;
            at = end + 2;
        } else if (rest.starts_with("<!DOCTYPE")) {
            if (part != Part::prolog || typed || at + 9 >= xml.size() || !isXMLSpace(xml[at + 9])) {
                return false;
            }
            const std::size_t end = agreedMarkupEnd(xml, at + 9, "[>");
            if (end == none) return false;
            typed = true;
            at = end + 1;
        } else if (rest.starts_with("<![CDATA[")) {
            const std::size_t end = xml.find("]]>", at + 9);
            if (part != Part::root || end == none) return false;
            built += end - at - 9 + textPartBytes;
            if (readingKey) keyParts.emplace_back(xml.substr(at + 9, end - at - 9), true);
            at = end + 3;
        } else if (rest.starts_with("<!")) {
            return false;
        } else {
            const bool closing = rest.starts_with("</");
            std::size_t i = at + (closing ? 2 : 1);
            const std::size_t nameStart = i;
            while (i < xml.size() && isNameChar(xml[i])) ++i;
            const std::string_view name = xml.substr(nameStart, i - nameStart);
            if (part == Part::epilog || name.empty() || i >= xml.size()) return false;
            bool empty = false;
            if (!closing && xml[i] == '/') {
                if (i + 1 >= xml.size() || xml[i + 1] != '>') return false;
                empty = true;
                at = i + 2;
            } else if (xml[i] == '>' || isXMLSpace(xml[i])) {
                const std::size_t end = agreedMarkupEnd(xml, i, "<>");
                if (end == none) return false;
                const std::string_view inside = xml.substr(i, end - i);
                if (closing ? !onlyXMLSpace(inside) : !referencesAreKnown(inside)) return false;
                empty = !closing && end > i && xml[end - 1] == '/';
                at = end + 1;
            } else {
                return false;
            }
            if (closing) {
                if (open.empty() || open.back() != name) return false;
                open.pop_back();
                if (readingKey) {
                    readingKey = false;
                    if (keyParts.empty()) {
                        containers.back().key.emplace();
                    } else if (keyParts.size() == 1 &&
                               (keyParts[0].second || keyParts[0].first.find('&') == none)) {
                        containers.back().key = keyParts[0].first;
                    } else {
                        std::string& key = decodedKeys.emplace_back();
                        for (const auto& [part, asItStands] : keyParts) {
                            if (asItStands) {
                                key += part;
                            } else if (!appendDecoded(key, part)) {
                                return false;
                            }
                        }
                        containers.back().key = key;
                    }
                } else if (name == "dict" || name == "array") {
                    if (containers.back().dictionary && !containers.back().keys.distinct()) {
                        return false;
                    }
                    containers.pop_back();
                }
            } else {
                // libplist reads no element inside a string, key, number,
                // date or data, and reads a "plist" inside the root as if
                // it were not there.
                if (!open.empty() && (!isContainer(open.back()) || name == "plist")) return false;
                if (!containers.empty() && containers.back().dictionary) {
                    Container& dictionary = containers.back();
                    if (name == "key" && !empty && !dictionary.key) {
                        readingKey = true;
                        keyParts.clear();
                    } else if (!dictionary.key ||
                               !dictionary.keys.add(*dictionary.key, dictionaryWork)) {
                        // A value with no key before it fails the parser.
                        return false;
                    } else {
                        dictionary.key.reset();
                    }
                }
                if (!empty && (name == "dict" || name == "array")) {
                    containers.push_back(Container{name == "dict", {}, {}});
                }
                built += nodeBytes;
                if (++elements > maximumNodes || built > maximumBuiltBytes) return false;
                if (!empty) {
                    if (open.size() >= maximumNestingDepth) return false;
                    open.push_back(name);
                }
            }
            part = open.empty() ? Part::epilog : Part::root;
        }
        if (built > maximumBuiltBytes) return false;
    }
    return part == Part::epilog;
}

// Whether libplist can be handed the property list: within the depth, node
// and byte caps, read exactly as libplist will read it.
bool withinCaps(const void* bytes, std::size_t size) {
    if (isBinaryList(bytes, size)) {
        return binaryListWithinCaps(static_cast<const unsigned char*>(bytes), size);
    }
    return xmlListWithinCaps(std::string_view(static_cast<const char*>(bytes), size));
}

// Whether no dictionary of a tree libplist built gives a key twice. The
// binary reader keeps every entry as it comes, so a key given twice is found
// here, after the parse, which took time only in proportion to the entries.
bool keysGivenOnce(plist_t root) {
    std::vector<plist_t> pending{root};
    while (!pending.empty()) {
        const plist_t node = pending.back();
        pending.pop_back();
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_DICT) {
            std::vector<std::string> keys;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            if (iter == nullptr) return false;
            while (true) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (value == nullptr) {
                    std::free(key);
                    break;
                }
                keys.emplace_back(key != nullptr ? key : "");
                std::free(key);
                pending.push_back(value);
            }
            std::free(iter);
            std::sort(keys.begin(), keys.end());
            if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
        } else if (type == PLIST_ARRAY) {
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            if (iter == nullptr) return false;
            while (true) {
                plist_t item = nullptr;
                plist_array_next_item(node, iter, &item);
                if (item == nullptr) break;
                pending.push_back(item);
            }
            std::free(iter);
        }
    }
    return true;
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
    if (holdsNulInString(bytes, size) || !withinCaps(bytes, size)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(static_cast<const char*>(bytes), static_cast<std::uint32_t>(size), &raw);
    const std::unique_ptr<void, PlistFree> root(raw);
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
    if (isBinaryList(bytes, size) && !keysGivenOnce(raw)) return std::nullopt;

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
