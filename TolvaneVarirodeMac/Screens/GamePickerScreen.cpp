/*
 * Works out what the game picker shows from the candidates, the suggestion, the selection and the
 * flow's notice. The functions hold no state: the caller keeps the selection, gets a first one
 * from `preselect`, and passes it back into `make` and `selected`. Process ids link selection,
 * suggestion and rows, so a choice survives a reordered list.
 */
#include "TolvaneVarirodeMac/Screens/GamePickerScreen.hpp"

#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

GamePickerScreen::Input GamePickerScreen::Input::from(const RecorderFlow& flow) {
    Input input;
    // Without a session, `steam` stays false and the name empty, so `make` leaves out the game
    // line.
    if (flow.session()) {
        input.steam = flow.session()->steam.has_value();
        input.gameName = flow.session()->gameName;
    }
    input.banner = flow.banner();
    return input;
}

GamePickerScreen GamePickerScreen::make(const Input& in) {
    GamePickerScreen screen;
    screen.title = ScreenText::of("game.title");
    if (in.steam) screen.gameLine = ScreenText::of("brief.game", in.gameName);
    screen.intro = ScreenText::of("game.intro");
    screen.none = in.candidates.empty();
    for (const Candidate& candidate : in.candidates) {
        // An optional without a value equals no process id, so no row is marked when there is no
        // suggestion or selection.
        screen.rows.push_back(Row{candidate.processID, candidate.name,
                                  in.suggested == candidate.processID,
                                  in.selection == candidate.processID});
    }
    // The flow comes back here with this notice when the chosen game quit before capture
    // started; any other notice belongs to an earlier screen.
    if (in.banner && std::holds_alternative<flow_notice::GameGone>(*in.banner)) {
        screen.notice = ScreenText::of("install.err.gone");
    }
    // A selection alone is not enough. If 42 is selected but no candidate has id 42 any more, the
    // button is disabled.
    screen.useEnabled = selected(in.candidates, in.selection).has_value();
    return screen;
}

std::optional<GamePickerScreen::Candidate> GamePickerScreen::suggestedGame(
    const std::vector<Candidate>& candidates, const std::optional<std::string>& bundleId) {
    // The empty id is refused first; otherwise it would match a candidate whose own bundle id is
    // empty.
    if (!bundleId || bundleId->empty()) return std::nullopt;
    for (const Candidate& candidate : candidates) {
        if (candidate.bundleId == *bundleId) return candidate;
    }
    return std::nullopt;
}

std::optional<std::int32_t> GamePickerScreen::preselect(std::optional<std::int32_t> selection,
                                                        const std::optional<Candidate>& suggested) {
    // Kept without a look at the candidates; `selected` is what checks that the process is still
    // listed.
    if (selection) return selection;
    if (suggested) return suggested->processID;
    return std::nullopt;
}

std::optional<GamePickerScreen::Candidate> GamePickerScreen::selected(
    const std::vector<Candidate>& candidates, std::optional<std::int32_t> selection) {
    if (!selection) return std::nullopt;
    for (const Candidate& candidate : candidates) {
        if (candidate.processID == *selection) return candidate;
    }
    return std::nullopt;
}

}  // namespace tolvane
