#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

// Whole-file writes that a reader sees either as the earlier file or as the complete new one.
// Failures throw std::system_error(errno, std::generic_category()) and leave the earlier file
// and the folder as they were.
struct AtomicFile final {
    AtomicFile() = delete;

    enum class Durability {
        // Crash-safe for the process; after a power cut the new file may be missing.
        none,
        // fsync of the file before it is renamed into place and of the folder after, so the
        // new content survives a power cut once the call returns.
        durable,
    };

    // Writes the file inside a new owner-only (0700) folder beside the target, named
    // ".private-" and an upper-case random UUID, gives it `mode` there and only then renames
    // it onto the target: no other user can open it at any moment. The parent folder must
    // exist (nothing is created above it). The private folder is removed however the call ends.
    static void writePrivate(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes, mode_t mode,
                             Durability durability = Durability::none);
    static void writePrivate(const std::filesystem::path& target, std::string_view bytes,
                             mode_t mode, Durability durability = Durability::none);

    // Writes a temporary file beside the target with the process's default permissions and
    // renames it onto the target.
    static void write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                      Durability durability = Durability::none);
    static void write(const std::filesystem::path& target, std::string_view bytes,
                      Durability durability = Durability::none);

    // ".private-" followed by a fresh random UUID (version 4, upper-case 8-4-4-4-12).
    static std::string privateFolderName();
    static constexpr std::string_view privateFolderPrefix = ".private-";
};

}  // namespace tolvane
