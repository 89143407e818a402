#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "HostKit/Capture/ShareableContent.hpp"
#include "TolvaneMacCore/Game/GameCandidates.hpp"

namespace tolvane {

// The applications the game picker offers: those with an ordinary on-screen window of at
// least 100 x 100 pixels, without this application and the system's components, by name.
struct GameLister final {
    GameLister() = delete;

    static constexpr std::uint32_t minimumSide = 100;

    // Asks the window server; empty when it cannot be asked. Blocks on the X server for a few
    // milliseconds: called off the main thread.
    static std::vector<GameCandidate> running();

    // The candidates of one listing. Windows are taken front to back; the first ordinary
    // window (layer 0, both sides at least `minimumSide`) of an application that runs from a
    // bundle names it, so a small palette in front does not hide its large window.
    static std::vector<GameCandidate> from(const hostkit::ShareableContent& content,
                                           std::int32_t ownProcessID,
                                           const std::set<std::string>& ownBundleIds);

    // This build's own identifiers: the running bundle's, the release and the DEV one.
    static std::set<std::string> ownBundleIds();
};

}  // namespace tolvane
