/*
 * Turns the list of running applications into the sorted choices of the game picker and finds one
 * of them again by its bundle identifier. Filtering drops unsuitable entries first, then sorts on
 * a prepared name key, then strips the key. The preselection searches the list it is given, so an
 * application that was filtered out cannot be preselected from the result.
 */
#include "TolvaneMacCore/Game/GameCandidates.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

namespace {

// Parts of the desktop that show windows but are never the game.
constexpr std::string_view dockPrefix = "com.apple.dock";
constexpr std::array<std::string_view, 7> systemComponents{
    "com.apple.finder",         "com.apple.WindowManager",
    "com.apple.controlcenter",  "com.apple.notificationcenterui",
    "com.apple.systemuiserver", "com.apple.loginwindow",
    "com.apple.Spotlight",
};

// The Dock is matched by prefix, so longer identifiers beginning with it are caught too; the
// others must match exactly, including case.
bool isSystemComponent(const std::string& bundleId) {
    if (bundleId.starts_with(dockPrefix)) return true;
    return std::find(systemComponents.begin(), systemComponents.end(), bundleId) !=
           systemComponents.end();
}

}  // namespace

std::vector<GameCandidate> GameCandidates::filter(const std::vector<RunningAppCandidate>& apps,
                                                  std::int32_t ownProcessID,
                                                  const std::set<std::string>& ownBundleIds) {
    struct Keyed {
        std::vector<char32_t> key;  // lower-cased, composed
        GameCandidate candidate;
    };
    std::vector<Keyed> kept;
    for (const RunningAppCandidate& app : apps) {
        if (app.processID == ownProcessID || !app.hasVisibleWindow || app.name.empty() ||
            ownBundleIds.contains(app.bundleId) || isSystemComponent(app.bundleId)) {
            continue;
        }
        // The key is built once per application, so the sort does not convert names again at each
        // comparison; the candidate keeps the name as displayed.
        kept.push_back({Unicode::scalars(Unicode::nfc(Unicode::lowercased(app.name))),
                        GameCandidate{app.processID, app.bundleId, app.name}});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
        // Keys compare by code point. "Alpha" with pid 9 and "alpha" with pid 4 have equal keys,
        // so pid 4 comes first.
        if (a.key != b.key) return a.key < b.key;
        return a.candidate.processID < b.candidate.processID;
    });
    std::vector<GameCandidate> offered;
    offered.reserve(kept.size());
    for (Keyed& entry : kept) offered.push_back(std::move(entry.candidate));
    return offered;
}

std::optional<GameCandidate> GameCandidates::preselected(
    const std::vector<GameCandidate>& candidates, const std::optional<std::string>& bundleId) {
    if (!bundleId || bundleId->empty()) return std::nullopt;
    for (const GameCandidate& candidate : candidates) {
        if (candidate.bundleId == *bundleId) return candidate;
    }
    return std::nullopt;
}

}  // namespace tolvane
