#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

class RecorderFlow;

// What the game picker shows: the running applications with a window, the one that matches
// the session's game, and whether the selection can be used.
struct GamePickerScreen {
    // One running application with an on-screen window, in the order the lister gave.
    struct Candidate {
        std::int32_t processID = 0;
        std::string bundleId;
        std::string name;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    struct Input {
        bool steam = false;  // the session carries Steam instructions
        std::string gameName;
        std::vector<Candidate> candidates;
        std::optional<std::int32_t> suggested;  // process id of the session's game
        std::optional<std::int32_t> selection;
        std::optional<FlowNotice> banner;

        // Everything but the candidates, the suggestion and the selection.
        static Input from(const RecorderFlow& flow);
    };
    struct Row {
        std::int32_t processID = 0;
        std::string name;  // shown verbatim
        bool suggested = false;
        bool selected = false;
        friend bool operator==(const Row&, const Row&) = default;
    };

    ScreenText title;
    std::optional<ScreenText> gameLine;
    ScreenText intro;
    bool none = false;  // "game.none" in place of the list
    std::vector<Row> rows;
    std::optional<ScreenText> notice;  // the chosen game went away
    bool useEnabled = false;

    static GamePickerScreen make(const Input& input);

    // The first candidate whose bundle id is exactly `bundleId`; none for an absent or empty id.
    static std::optional<Candidate> suggestedGame(const std::vector<Candidate>& candidates,
                                                  const std::optional<std::string>& bundleId);
    // The selection after the first refresh: an existing selection is kept, else the
    // suggestion's process id.
    static std::optional<std::int32_t> preselect(std::optional<std::int32_t> selection,
                                                 const std::optional<Candidate>& suggested);
    // The selected candidate, when the selection still names one.
    static std::optional<Candidate> selected(const std::vector<Candidate>& candidates,
                                             std::optional<std::int32_t> selection);
};

}  // namespace tolvane
