#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneMacCore/Game/GameCandidates.hpp"
#include "TolvaneMacCore/Game/GameProcessIdentity.hpp"

namespace tolvane {

// The game process to record.
struct GameChoice {
    std::int32_t processID = 0;
    std::string bundleId;
    std::string name;  // shown in the summary
    // Bundle path and launch date of the exact process, when the flow
    // launched it; absent for a game picked from the running windows.
    std::optional<GameProcessIdentity> identity;

    // A game picked from the running applications: no launch identity.
    static GameChoice from(const GameCandidate& candidate) {
        return GameChoice{candidate.processID, candidate.bundleId, candidate.name, std::nullopt};
    }

    friend bool operator==(const GameChoice&, const GameChoice&) = default;
};

}  // namespace tolvane
