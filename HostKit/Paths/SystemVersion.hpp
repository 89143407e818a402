#pragma once

#include <optional>
#include <string>

namespace tolvane {

// The running system's own version strings.
struct SystemVersion final {
    SystemVersion() = delete;

    // The kernel's release string ("6.1.0-18-amd64"); nullopt when the system does not say.
    static std::optional<std::string> kernelRelease();
};

}  // namespace tolvane
