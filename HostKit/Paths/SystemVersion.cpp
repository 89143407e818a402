/*
 * Turns the system's own version texts into one whole number, trying the os-release file first and
 * uname second, so a source that cannot be read falls through to the next.
 */
#include "HostKit/Paths/SystemVersion.hpp"

#include <sys/utsname.h>

#include <fstream>

namespace tolvane {

namespace {

// The digits at the start of `text` (after one optional opening quote), at most 9 of them.
std::optional<std::int64_t> leadingNumber(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '"') ++i;
    std::int64_t value = 0;
    const std::size_t start = i;
    // Nine digits keep the value below 1,000,000,000; a longer run is cut, not refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == start) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> SystemVersion::kernelRelease() {
    struct utsname name {};
    if (::uname(&name) != 0) return std::nullopt;
    return std::string(name.release);
}

std::int64_t SystemVersion::majorVersion() { return majorVersion("/etc/os-release"); }

std::int64_t SystemVersion::majorVersion(const std::filesystem::path& osRelease) {
    std::ifstream release(osRelease);
    std::string line;
    while (std::getline(release, line)) {
        if (line.rfind("VERSION_ID=", 0) == 0) {
            // The prefix is 11 characters long, so VERSION_ID="22.04" passes on "22.04" with its
            // quotes and gives 22. Without leading digits the loop reads on.
            if (const auto number = leadingNumber(line.substr(11))) return *number;
        }
    }
    if (const auto kernel = kernelRelease()) {
        if (const auto number = leadingNumber(*kernel)) return *number;
    }
    return 0;
}

}  // namespace tolvane
