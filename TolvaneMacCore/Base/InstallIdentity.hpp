#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

// The per-install identifier kept in the "install-id" file.
struct InstallIdentity final {
    InstallIdentity() = delete;

    // Returns the stored identifier, or replaces an unreadable, non-UTF-8,
    // empty or malformed file with a fresh lower-case UUID written
    // atomically with mode 0600 (parent folders 0700). Throws
    // std::system_error only when the folder or the file cannot be written.
    static std::string loadOrCreate(const std::filesystem::path& file);

    // A lower-case 8-4-4-4-12 UUID and nothing else.
    static bool isValid(std::string_view text);
};

}  // namespace tolvane
