/*
 * Asks statvfs about the volume that holds a folder and turns its block counts into one signed
 * byte count.
 */
#include "HostKit/Files/VolumeSpace.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace tolvane::hostkit {

std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    const unsigned long long blocks = info.f_bavail;
    const unsigned long long size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    // Dividing first keeps the product from wrapping; a total beyond int64 is reported as the
    // int64 maximum.
    if (size != 0 && blocks > most / size) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * size);
}

}  // namespace tolvane::hostkit
