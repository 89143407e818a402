#include "HostKit/Bundle/InfoPlistStrings.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

}  // namespace

std::optional<std::map<std::string, std::string>> readInfoPlistStrings(const std::string& bundlePath,
                                                                       std::size_t maxBytes) {
    const std::optional<std::vector<char>> bytes = readCapped(bundlePath + "/Contents/Info.plist", maxBytes);
    if (!bytes) return std::nullopt;
    return parseInfoPlistStrings(bytes->data(), bytes->size());
}

std::optional<std::map<std::string, std::string>> parseInfoPlistStrings(const void* bytes, std::size_t size) {
    if (bytes == nullptr || size == 0 || size > UINT32_MAX) return std::nullopt;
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
