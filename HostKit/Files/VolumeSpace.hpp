#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvane::hostkit {

// Bytes an unprivileged writer may still put on the volume holding `folder`
// (statvfs: free blocks for non-root users times the fragment size); none
// when the volume cannot be asked.
std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder);

}  // namespace tolvane::hostkit
