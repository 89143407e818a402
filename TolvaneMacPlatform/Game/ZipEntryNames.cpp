// Entry names and the tree rules of ZipArchive.
#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "HostKit/Text/FoldedName.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

namespace tolvane::ZipArchive {

namespace {

constexpr std::size_t maxNameBytes = 240;
constexpr std::size_t maxSegments = 32;
// Files plus folders; bounds the memory of one tree check.
constexpr std::size_t maxItems = 150'000;

[[noreturn]] void refuseName(const char* reason) {
    throw GameError(GameErrorCode::unsafePath, reason);
}

[[noreturn]] void refuseTree(const char* reason) {
    throw GameError(GameErrorCode::archiveInvalid, reason);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<char32_t>> decodeUtf8(const std::vector<std::uint8_t>& bytes) {
    std::vector<char32_t> scalars;
    scalars.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        int extra;
        char32_t scalar;
        char32_t minimum;
        if (lead < 0x80) {
            scalars.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, scalar = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, scalar = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, scalar = lead & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (bytes.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const std::uint8_t next = bytes[i + static_cast<std::size_t>(k)];
            if ((next & 0xC0) != 0x80) return std::nullopt;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return std::nullopt;
        }
        scalars.push_back(scalar);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return scalars;
}

// The tree check keeps a 16-byte item for each name and for each folder a
// name implies, with a hash of its folded key; sorting the items brings
// equal keys together. Items whose hashes meet count as one key when they
// are spelled alike; otherwise their keys are folded again from the names
// and compared. Keys join folded segments with NUL, which no checked name
// contains. For 10,000 files that is 16 bytes an entry where sets of key
// strings took about 150.
struct Item {
    std::uint64_t hash = 0;  // of the folded key
    std::uint32_t entry = 0;
    std::uint8_t spellingLength = 0;  // bytes of the entry's path that the key folds
    std::uint8_t step = 0;            // 0: the whole name; n: the folder of its first n segments
};
static_assert(sizeof(Item) == 16);

// FNV-1a: the hash of a key is the hash of its first folders' keys carried on.
constexpr std::uint64_t hashStart = 14'695'981'039'346'656'037ull;
std::uint64_t hashOn(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1'099'511'628'211ull;
    }
    return hash;
}

std::string foldedKey(std::string_view path) {
    std::string key;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        key += hostkit::foldedNameKey(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return key;
        key.push_back('\0');
        start = slash + 1;
    }
}

// Where in the entry-by-entry order a check fails: the entry, then its
// whole name before the folders on its path, outermost first.
std::uint64_t positionOf(const Item& item) {
    return static_cast<std::uint64_t>(item.entry) << 8 | item.step;
}

struct Fault {
    std::uint64_t position = std::numeric_limits<std::uint64_t>::max();
    const char* reason = nullptr;

    void note(std::uint64_t at, const char* why) {
        if (at < position) position = at, reason = why;
    }
};

class EntryList final {
public:
    explicit EntryList(const std::vector<ZipEntry>& entries) : entries_(entries) {}
    std::size_t size() const { return entries_.size(); }
    std::string_view path(std::size_t i) const { return entries_[i].path; }
    bool isDirectory(std::size_t i) const { return entries_[i].isDirectory; }

private:
    const std::vector<ZipEntry>& entries_;
};

// Calls `visit(first, count)` for the items of each key, in entry order;
// `items` are sorted by hash, then by position.
template <typename Names, typename Visit>
void eachKey(const std::vector<Item>& items, const Names& names, Visit visit) {
    const auto spellingOf = [&names](const Item& item) {
        return names.path(item.entry).substr(0, item.spellingLength);
    };
    std::vector<Item> same;
    std::vector<std::pair<std::string, Item>> keyed;
    for (std::size_t g = 0; g < items.size();) {
        std::size_t end = g + 1;
        bool oneSpelling = true;
        for (; end < items.size() && items[end].hash == items[g].hash; ++end) {
            oneSpelling = oneSpelling && spellingOf(items[end]) == spellingOf(items[g]);
        }
        if (oneSpelling) {
            visit(&items[g], end - g);
        } else {
            // Other spellings may fold to the same key or, rarely, to other
            // keys with the same hash: their keys decide.
            keyed.clear();
            for (std::size_t k = g; k < end; ++k)
                keyed.emplace_back(foldedKey(spellingOf(items[k])), items[k]);
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t k = 0; k < keyed.size();) {
                same.clear();
                std::size_t last = k;
                for (; last < keyed.size() && keyed[last].first == keyed[k].first; ++last)
                    same.push_back(keyed[last].second);
                visit(same.data(), same.size());
                k = last;
            }
        }
        g = end;
    }
}

// The names are read in order and every fault is placed where a check that
// walks them one by one would meet it first, so the reason given does not
// depend on how the items are sorted.
template <typename Names>
void checkTree(const Names& names, const std::vector<std::string>& bundle) {
    const std::size_t count = names.size();
    const std::size_t b = bundle.size();
    std::vector<Item> items;
    items.reserve(count + 16);

    const char* namesFault = nullptr;  // at the first entry without items
    bool bundleFound = false;
    std::vector<std::string_view> s;
    std::vector<std::uint64_t> hashes;  // of the key after each segment
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view path = names.path(i);
        const bool isDirectory = names.isDirectory(i);
        s.clear();
        for (std::size_t start = 0;;) {
            const std::size_t slash = path.find('/', start);
            s.push_back(
                path.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        const std::size_t common = std::min(s.size(), b);
        const bool inside =
            std::equal(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(common), bundle.begin());
        if (!inside || (s.size() < b && !isDirectory)) {
            namesFault = "the archive does not contain exactly one application";
            break;
        }
        if (s.size() == b && !isDirectory) {
            namesFault = "the application is not a directory";
            break;
        }
        // Every entry is inside the bundle, so one below it implies it.
        if (s.size() >= b) bundleFound = true;
        if (path.size() > std::numeric_limits<std::uint8_t>::max()) {
            refuseName("an entry name has an unusable length");
        }

        hashes.clear();
        std::uint64_t hash = hashStart;
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (k > 0) hash = hashOn(hash, std::string_view("\0", 1));
            hash = hashOn(hash, hostkit::foldedNameKey(s[k]));
            hashes.push_back(hash);
        }
        const auto item = [&](std::size_t step, std::size_t spelling) {
            items.push_back(Item{step == 0 ? hashes.back() : hashes[step - 1],
                                 static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(spelling),
                                 static_cast<std::uint8_t>(step)});
        };
        item(0, path.size());

        // A folder spelled exactly as on the previous entry's path (or as that
        // entry, when it is a folder) adds nothing: it met every check there.
        const std::string_view previous = i > 0 ? names.path(i - 1) : std::string_view();
        const bool previousIsDirectory = i > 0 && names.isDirectory(i - 1);
        bool shared = i > 0;
        std::size_t spelling = 0;
        for (std::size_t length = 1; length < s.size(); ++length) {
            spelling += (length > 1 ? 1 : 0) + s[length - 1].size();
            shared =
                shared && previous.size() >= spelling &&
                previous.compare(0, spelling, path.substr(0, spelling)) == 0 &&
                (previous.size() == spelling ? previousIsDirectory : previous[spelling] == '/');
            if (!shared) item(length, spelling);
        }
    }

    std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
        if (x.hash != y.hash) return x.hash < y.hash;
        return positionOf(x) < positionOf(y);
    });
    const auto spellingOf = [&names](const Item& item) {
        return names.path(item.entry).substr(0, item.spellingLength);
    };
    Fault fault;
    std::size_t keys = 0;
    eachKey(items, names, [&](const Item* first, std::size_t n) {
        ++keys;
        bool file = false;
        bool listed = false;
        const Item* folder = nullptr;  // the first spelling of the folder
        for (const Item* it = first; it != first + n; ++it) {
            const bool whole = it->step == 0;
            const char* reason = nullptr;
            if (whole && !names.isDirectory(it->entry)) {
                if (file || folder)
                    reason = "the archive repeats a name or mixes a file and a directory";
                file = true;
            } else {
                if (whole && listed) {
                    reason = "the archive repeats a name";
                } else if (file) {
                    reason = "a path is both a file and a directory";
                } else if (folder && spellingOf(*folder) != spellingOf(*it)) {
                    reason = "the archive spells one folder two ways";
                }
                listed = listed || whole;
                if (!folder) folder = it;
            }
            if (reason) {
                fault.note(positionOf(*it), reason);
                return;
            }
        }
    });
    if (keys > maxItems) {
        // The count fails where the first key beyond the limit first appears.
        std::vector<std::uint64_t> firsts;
        firsts.reserve(keys);
        eachKey(items, names,
                [&](const Item* first, std::size_t) { firsts.push_back(positionOf(*first)); });
        std::nth_element(firsts.begin(), firsts.begin() + maxItems, firsts.end());
        fault.note(firsts[maxItems], "the archive holds too many files and folders");
    }
    if (fault.reason) refuseTree(fault.reason);
    if (namesFault) refuseTree(namesFault);
    if (!bundleFound) refuseTree("the application is missing");
}

}  // namespace

ZipName validateName(const std::vector<std::uint8_t>& nameBytes) {
    if (nameBytes.empty() || nameBytes.size() > maxNameBytes) {
        refuseName("an entry name has an unusable length");
    }
    const std::optional<std::vector<char32_t>> scalars = decodeUtf8(nameBytes);
    if (!scalars) refuseName("an entry name is not valid text");
    for (char32_t scalar : *scalars) {
        if (scalar == 0) refuseName("an entry name is not valid text");
    }
    for (char32_t scalar : *scalars) {
        if (hostkit::isControlOrFormatScalar(scalar)) {
            refuseName("an entry name contains a control character");
        }
        if (scalar == U':' || scalar == U'\\')
            refuseName("an entry name contains a forbidden character");
    }
    if (nameBytes.front() == '/') refuseName("an entry name is absolute");

    std::string text(nameBytes.begin(), nameBytes.end());
    ZipName name;
    if (text.back() == '/') {
        name.isDirectory = true;
        text.pop_back();
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        name.segments.push_back(
            text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (name.segments.size() > maxSegments) refuseName("an entry is nested too deeply");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const std::string& segment : name.segments) {
        if (segment.empty() || segment == "." || segment == "..") {
            refuseName("an entry name has an unusable segment");
        }
    }
    name.path = text;
    return name;
}

void validateTree(const ZipEntries& entries, const std::vector<std::string>& bundle) {
    checkTree(entries, bundle);
}

void validateTree(const std::vector<ZipEntry>& entries, const std::vector<std::string>& bundle) {
    checkTree(EntryList(entries), bundle);
}

}  // namespace tolvane::ZipArchive
