/*
 * Decides when the sound output counts as silent and which test game bundle a self-test may use.
 * gamePath() derives the one accepted path from the recorder's own bundle and compares a requested
 * path with it, both brought to the same form by standardised().
 */
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"

#include <cmath>
#include <system_error>

namespace tolvane {

namespace {

// Absolute, dot segments resolved, no trailing separator: "/a/b/../c/" and
// "/a/c" name the same bundle.
std::filesystem::path standardised(const std::filesystem::path& path) {
    // The error_code overload does not throw for a failed lookup; the path is then normalised as
    // given.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    std::filesystem::path normal = absolute.lexically_normal();
    // "/a/c/" has an empty file name, and its parent path is "/a/c". The root is left as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace

bool SelfTestPolicy::audioIsSilent(std::optional<float> volume, std::optional<bool> muted) {
    if (muted == true) return true;
    return volume && !std::isnan(*volume) && *volume <= 0.0f;
}

std::optional<std::filesystem::path> SelfTestPolicy::gamePath(
    const std::optional<std::string>& bundleId, const std::filesystem::path& bundlePath,
    const std::optional<std::string>& requestedPath) {
    if (!isEnabled(bundleId)) return std::nullopt;
    // The inner call drops a trailing separator first; otherwise the parent of "/x/R.app/" would
    // be "/x/R.app" and not "/x".
    const std::filesystem::path expected =
        standardised(standardised(bundlePath).parent_path() / std::string(gameBundleName));
    if (!requestedPath) return expected;
    // A comparison of path text: symbolic links are not followed, so a link to the sibling under
    // another name does not match.
    if (standardised(*requestedPath) != expected) return std::nullopt;
    return expected;
}

}  // namespace tolvane
