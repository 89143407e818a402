#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

// Folder creation and atomic record writes for the core's stores. Failures throw
// std::system_error with the POSIX errno (std::generic_category()).
struct FileIO final {
    FileIO() = delete;

    // Creates the folder and any missing parents (new folders owner-only, 0700); an existing
    // folder is fine and keeps its contents. Then keeps the folder out of backups, best effort.
    static void ensureDirectory(const std::filesystem::path& folder);

    // Replaces the file in one step with the process's default permissions.
    static void writeAtomically(std::span<const std::uint8_t> bytes,
                                const std::filesystem::path& file);
    static void writeAtomically(std::string_view bytes, const std::filesystem::path& file);

    // Writes the file inside a new 0700 ".private-<UUID>" folder beside it, sets `permissions`
    // there and only then renames it onto the target, so no other user can open it at any
    // moment and no reader sees partial content. The parent must exist. On any failure the
    // earlier file stays whole and no private folder is left behind.
    static void writeAtomically(std::span<const std::uint8_t> bytes,
                                const std::filesystem::path& file, int permissions);
    static void writeAtomically(std::string_view bytes, const std::filesystem::path& file,
                                int permissions);

    // The whole file, or none when it does not exist (ENOENT); any other failure throws.
    static std::optional<std::string> readIfPresent(const std::filesystem::path& file);

    // Keeps a folder out of backups; does nothing for a file. Never fails.
    static void excludeFromBackup(const std::filesystem::path& path) noexcept;
};

}  // namespace tolvane
