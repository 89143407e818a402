#include "HostKit/Paths/SystemVersion.hpp"

#include <sys/utsname.h>

namespace tolvane {

std::optional<std::string> SystemVersion::kernelRelease() {
    struct utsname name {};
    if (::uname(&name) != 0) return std::nullopt;
    return std::string(name.release);
}

}  // namespace tolvane
