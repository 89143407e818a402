#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// The running system's own version strings.
struct SystemVersion final {
    SystemVersion() = delete;

    // The kernel's release string ("6.1.0-18-amd64"); nullopt when the system does not say.
    static std::optional<std::string> kernelRelease();
    // The major number of this system's version: VERSION_ID of /etc/os-release, else the
    // kernel release; 0 when neither reads as a number.
    static std::int64_t majorVersion();
    // The same with the os-release file given.
    static std::int64_t majorVersion(const std::filesystem::path& osRelease);
};

}  // namespace tolvane
