#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

// One running application before the picker's filtering.
struct RunningAppCandidate {
    std::int32_t processID = 0;
    std::string bundleId;  // may be empty
    std::string name;      // may be empty
    bool hasVisibleWindow = false;

    friend bool operator==(const RunningAppCandidate&, const RunningAppCandidate&) = default;
};

// One application the participant may pick as the game; identified by its
// process id.
struct GameCandidate {
    std::int32_t processID = 0;
    std::string bundleId;
    std::string name;  // never empty after filtering

    friend bool operator==(const GameCandidate&, const GameCandidate&) = default;
};

// Which running applications the game picker offers, in which order, and
// which one it preselects.
struct GameCandidates final {
    GameCandidates() = delete;

    // Drops this application (by pid and by its own bundle identifiers),
    // applications without a visible window or a name, and the system's own
    // components; the rest sorted by lower-cased name, then by pid.
    static std::vector<GameCandidate> filter(const std::vector<RunningAppCandidate>& apps,
                                             std::int32_t ownProcessID,
                                             const std::set<std::string>& ownBundleIds);

    // The first candidate with exactly this bundle identifier; none for an
    // absent or empty one.
    static std::optional<GameCandidate> preselected(const std::vector<GameCandidate>& candidates,
                                                    const std::optional<std::string>& bundleId);
};

}  // namespace tolvane
