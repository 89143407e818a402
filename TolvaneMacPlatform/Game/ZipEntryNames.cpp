// Entry names and the tree rules of ZipArchive.
#include <map>
#include <optional>
#include <set>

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

// Keys join folded segments with NUL, which no checked name can contain.
using Key = std::string;

class TreeCheck {
public:
    // Notes the folder whose segments are `prefix`, with folded key `key`.
    void noteDirectory(const std::vector<std::string>& segments, std::size_t count,
                       const Key& key) {
        const auto spelled = spellings_.find(key);
        if (spelled != spellings_.end()) {
            if (!std::equal(spelled->second.begin(), spelled->second.end(), segments.begin(),
                            segments.begin() + static_cast<std::ptrdiff_t>(count))) {
                refuseTree("the archive spells one folder two ways");
            }
            return;
        }
        spellings_.emplace(
            key, std::vector<std::string>(segments.begin(),
                                          segments.begin() + static_cast<std::ptrdiff_t>(count)));
        folders_.insert(key);
        checkCount();
    }

    void checkCount() const {
        if (files_.size() + folders_.size() > maxItems) {
            refuseTree("the archive holds too many files and folders");
        }
    }

    std::map<Key, std::vector<std::string>> spellings_;
    std::set<Key> folders_;
    std::set<Key> listedFolders_;
    std::set<Key> files_;
    bool bundleSeen_ = false;
};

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

void validateTree(const std::vector<ZipEntry>& entries, const std::vector<std::string>& bundle) {
    TreeCheck state;
    const std::size_t b = bundle.size();
    for (const ZipEntry& entry : entries) {
        const std::vector<std::string> s = entry.segments();
        const std::size_t common = std::min(s.size(), b);
        const bool inside =
            std::equal(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(common), bundle.begin());
        if (!inside || (s.size() < b && !entry.isDirectory)) {
            refuseTree("the archive does not contain exactly one application");
        }
        if (s.size() == b) {
            if (!entry.isDirectory) refuseTree("the application is not a directory");
            state.bundleSeen_ = true;
        }

        // Folded keys of every prefix, built once per entry.
        std::vector<Key> prefixKeys;
        prefixKeys.reserve(s.size());
        Key key;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i > 0) key.push_back('\0');
            key += hostkit::foldedNameKey(s[i]);
            prefixKeys.push_back(key);
        }
        const Key& whole = prefixKeys.back();

        if (entry.isDirectory) {
            if (!state.listedFolders_.insert(whole).second)
                refuseTree("the archive repeats a name");
            if (state.files_.count(whole) != 0) refuseTree("a path is both a file and a directory");
            state.noteDirectory(s, s.size(), whole);
        } else {
            if (state.files_.count(whole) != 0 || state.folders_.count(whole) != 0) {
                refuseTree("the archive repeats a name or mixes a file and a directory");
            }
            state.files_.insert(whole);
            state.checkCount();
        }
        for (std::size_t length = 1; length < s.size(); ++length) {
            const Key& prefix = prefixKeys[length - 1];
            if (state.files_.count(prefix) != 0)
                refuseTree("a path is both a file and a directory");
            state.noteDirectory(s, length, prefix);
        }
    }

    if (!state.bundleSeen_) {
        Key bundleKey;
        for (std::size_t i = 0; i < b; ++i) {
            if (i > 0) bundleKey.push_back('\0');
            bundleKey += hostkit::foldedNameKey(bundle[i]);
        }
        if (state.folders_.count(bundleKey) == 0) refuseTree("the application is missing");
    }
    for (const Key& file : state.files_) {
        if (state.folders_.count(file) != 0) refuseTree("a path is both a file and a directory");
    }
}

}  // namespace tolvane::ZipArchive
