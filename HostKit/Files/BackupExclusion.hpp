#pragma once

#include <filesystem>
#include <string_view>

namespace tolvane {

// Keeps folders out of backups with a cache-directory tag: a file "CACHEDIR.TAG" in the folder
// whose first line is the standard signature, honoured by common backup tools (tar
// --exclude-caches, borg, restic, duplicity). A single file cannot be tagged; files are kept
// out through their folder.
struct BackupExclusion final {
    BackupExclusion() = delete;

    static constexpr std::string_view tagFileName = "CACHEDIR.TAG";
    static constexpr std::string_view signatureLine = "Signature: 8a477f597d28d172789f06886806bc55";

    // Tags `path` when it is a folder; does nothing for anything else. Never fails: a folder
    // that cannot be tagged stays as it is.
    static void exclude(const std::filesystem::path& path) noexcept;
    // Tags the folder open at `dirFd`; never fails.
    static void excludeDirectory(int dirFd) noexcept;
    // Whether the folder carries a tag with the right signature.
    static bool isExcluded(const std::filesystem::path& folder);
};

}  // namespace tolvane
