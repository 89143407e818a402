#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "HostKit/Files/FileDescriptor.hpp"

namespace tolvane {

// The names and file operations of the guide video on disk. A guide folder holds only
// "onboarding-guide-<sha256>.mp4" and the staging files "onboarding-guide-<sha256>.<attempt>.part";
// every operation works relative to a folder descriptor that was opened without following links
// and checked to be a real folder of this user, so nothing another party put there (a link, a
// foreign name, another user's file) is written, replaced or deleted.
struct GuideFiles final {
    GuideFiles() = delete;

    enum class Failure {
        unsafeDirectory,  // not a real folder of this user, or it changed under us
        io,               // a file operation failed, or a name is not one of ours
    };
    struct Error final : std::exception {
        explicit Error(Failure failure) : failure(failure) {}
        const char* what() const noexcept override {
            return failure == Failure::unsafeDirectory ? "the guide folder is not safe"
                                                       : "a guide file operation failed";
        }
        Failure failure;
    };

    static constexpr std::string_view prefix = "onboarding-guide-";

    static std::optional<std::string> finalName(std::string_view sha256);
    // None for an invalid SHA-256 or an attempt below 1.
    static std::optional<std::string> stagingName(std::string_view sha256, std::int64_t attempt);
    static bool isOwnedName(std::string_view name);

    // Creates the folder (and its parent, one level) with mode 0700 when missing, checks it and
    // opens it. Throws Error.
    static FileDescriptor openDirectory(const std::filesystem::path& directory);
    // A new owned file (mode 0600) open for writing; an existing name is refused. Throws Error(io).
    static FileDescriptor createExclusive(int directoryFD, const std::string& name);
    // Deletes one owned regular file of this user; whether it was deleted.
    static bool unlinkOwned(int directoryFD, const std::string& name);
    // Renames one owned file of this user onto another owned name, replacing a file of this
    // user there. Throws Error(io); nothing moves then.
    static void promote(int directoryFD, const std::string& from, const std::string& to);
    // Deletes every owned regular file of this user in the folder (creating the folder when
    // missing). Never throws; the folder itself stays.
    static void removeAll(const std::filesystem::path& directory) noexcept;
};

}  // namespace tolvane
