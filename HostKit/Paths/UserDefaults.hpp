#pragma once

// Here: one 0600 file per key below $XDG_CONFIG_HOME/<bundle identifier> (HostKit/Paths).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// A small per-user key-value store: one file per key in the application's
// defaults folder (StandardPaths::userDefaultsFolder), each replaced
// atomically and readable by the owner only (0600, folder 0700). Values are
// opaque bytes; keys are plain names.
class UserDefaults final {
public:
    explicit UserDefaults(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Nothing when the key was never set, was removed, or cannot be read.
    std::optional<std::string> data(std::string_view key) const;
    // Throws std::system_error when the value cannot be stored, and
    // std::invalid_argument for a key that is not one plain name.
    void set(std::string_view key, std::string_view bytes) const;
    // A missing key is not an error; other failures throw std::system_error.
    void remove(std::string_view key) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path fileOf(std::string_view key) const;

    std::filesystem::path folder_;
};

}  // namespace tolvane
