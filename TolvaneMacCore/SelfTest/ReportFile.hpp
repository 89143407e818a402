#pragma once

#include <filesystem>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// How the DEV modes write their JSON reports: pretty-printed with sorted
// keys, ending in a line feed, replacing the file in one step with
// owner-only permissions (0600), so a reader never sees half a report.
struct ReportFile final {
    ReportFile() = delete;

    // The text that write() stores.
    static std::string text(const JSONValue& report);

    // Throws std::system_error when the file cannot be written (the folder
    // must exist) and JSONEncodeError for a number JSON cannot carry; the
    // earlier file, if any, stays whole.
    static void write(const JSONValue& report, const std::filesystem::path& reportPath);
};

}  // namespace tolvane
