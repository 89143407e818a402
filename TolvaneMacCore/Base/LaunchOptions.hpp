#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The command-line options every build understands.
struct LaunchOptions {
    static constexpr std::string_view relaunchedFlag = "--relaunched";

    bool permissionsStatus = false;
    std::optional<std::string> outputPath;
    bool relaunched = false;

    LaunchOptions() = default;
    // `arguments` excludes the program path. "--output" takes the next
    // element whatever it is; unknown elements are left to other parsers.
    explicit LaunchOptions(const std::vector<std::string>& arguments) {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (argument == "--permissions-status") {
                permissionsStatus = true;
            } else if (argument == relaunchedFlag) {
                relaunched = true;
            } else if (argument == "--output" && i + 1 < arguments.size()) {
                outputPath = arguments[++i];
            }
        }
    }

    // The process's whole argument vector: the program path is dropped first,
    // so a program whose path happens to read like an option sets nothing.
    static LaunchOptions fromProcessArguments(const std::vector<std::string>& argv) {
        if (argv.empty()) return LaunchOptions();
        return LaunchOptions(std::vector<std::string>(argv.begin() + 1, argv.end()));
    }

    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

}  // namespace tolvane
