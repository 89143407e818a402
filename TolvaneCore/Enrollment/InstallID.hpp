#pragma once

#include <filesystem>
#include <string>

namespace tolvane {

// A stable identifier of this installation for the mobile recorder: a
// lower-case hyphenated UUID kept in "install-id".
struct InstallID final {
    InstallID() = delete;

    static constexpr const char* fileName = "install-id";

    // The identifier stored in `directory`, or a new one (written there when
    // possible). Never fails: a missing, unreadable or malformed file yields
    // a fresh identifier, returned even when it could not be stored.
    static std::string load(const std::filesystem::path& directory);
};

}  // namespace tolvane
