#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneMacCore/Update/UpdateSource.hpp"

namespace tolvane {

// The self-update's reading of the process arguments, once at start-up. A
// release build always updates from the production catalog and ignores every
// update option; a DEV build updates only from the loopback catalog that
// "--dev-update-catalog" names, and may then run the update self-test.
struct UpdateLaunchOptions {
    static constexpr std::string_view catalogOption = "--dev-update-catalog";
    static constexpr std::string_view rootOption = "--update-selftest-root";
    static constexpr std::string_view resultOption = "--update-selftest-result";

    struct Harness {
        std::filesystem::path root;    // replaces the installer's update root
        std::filesystem::path result;  // the self-test result file
        friend bool operator==(const Harness&, const Harness&) = default;
    };

    // Absent: no catalog, no check, no install in this process.
    std::optional<UpdateSource> source;
    std::optional<Harness> harness;

    // Never fails: a refused or malformed option leaves its field absent.
    static UpdateLaunchOptions parse(const std::vector<std::string>& arguments,
                                     std::optional<std::string_view> bundleID);

    friend bool operator==(const UpdateLaunchOptions&, const UpdateLaunchOptions&) = default;
};

}  // namespace tolvane
