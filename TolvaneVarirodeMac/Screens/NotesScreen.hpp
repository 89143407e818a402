#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/NotesDraft.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

// What the notes screen shows: seven rated items, the comment with its counter, the failure
// of the last save and the buttons.
struct NotesScreen {
    struct Input {
        NotesDraft notes;
        bool busy = false;
        std::optional<FeedbackFailure> failure;
        bool showMissingNotes = false;
        bool needsQuestionnaire = false;  // the delivery facts ask for a questionnaire next
    };
    struct Item {
        std::string id;
        ScreenText label;
        bool missing = false;  // drawn red
        std::int64_t lowest = 1;
        std::int64_t highest = 5;
        std::optional<std::int64_t> rating;
        friend bool operator==(const Item&, const Item&) = default;
    };

    ScreenText title;
    ScreenText intro;
    std::vector<Item> items;
    ScreenText commentLabel;
    ScreenText counter;
    bool counterRed = false;
    std::optional<ScreenText> failure;
    bool sendEnabled = false;   // calls submitNotes; default action
    bool otherEnabled = false;  // sends back
    bool spinner = false;

    static NotesScreen make(const Input& input);
};

}  // namespace tolvane
