/*
 * Chooses the update source for this process from the bundle identifier and the arguments. Outside
 * the DEV build the arguments are not read at all. In the DEV build a valid catalog comes first,
 * and the self-test harness is filled in only when a source was accepted.
 */
#include "TolvaneMacCore/Update/UpdateLaunchOptions.hpp"

#include <algorithm>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

namespace {

// The argument after the first occurrence of `name`, unless that is the last
// argument or the next one is another option ("--...").
std::optional<std::string> valueOf(const std::vector<std::string>& arguments,
                                   std::string_view name) {
    // Only the first occurrence counts: if it has no usable value, a later repeat of the option is
    // not tried.
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
    const std::string& value = *std::next(found);
    if (value.starts_with("--")) return std::nullopt;
    return value;
}

}  // namespace

UpdateLaunchOptions UpdateLaunchOptions::parse(const std::vector<std::string>& arguments,
                                               std::optional<std::string_view> bundleID) {
    UpdateLaunchOptions options;
    if (!BuildMetadata::isDev(bundleID)) {
        options.source = UpdateSource::production();
        return options;
    }
    // A DEV build without the option keeps `source` absent; it does not fall back to the
    // production catalog.
    if (std::find(arguments.begin(), arguments.end(), catalogOption) == arguments.end()) {
        return options;
    }
    if (const auto catalog = valueOf(arguments, catalogOption)) {
        options.source = UpdateSource::developmentCatalog(*catalog, bundleID);
    }
    if (!options.source) return options;
    const auto root = valueOf(arguments, rootOption);
    // Both paths must be absolute, so neither depends on the working directory. The harness is set
    // with both or not at all.
    if (!root || !root->starts_with("/")) return options;
    const auto result = valueOf(arguments, resultOption);
    if (!result || !result->starts_with("/")) return options;
    options.harness = Harness{std::filesystem::path(*root), std::filesystem::path(*result)};
    return options;
}

}  // namespace tolvane
