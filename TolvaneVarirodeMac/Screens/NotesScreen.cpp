/*
 * Builds the value that the notes screen draws from the draft and the state of saving. Each
 * question of `NotesDraft` becomes one item, in the same order, with its rating looked up by id.
 */
#include "TolvaneVarirodeMac/Screens/NotesScreen.hpp"

#include "TolvaneVarirodeMac/Screens/DoneScreen.hpp"

namespace tolvane {

NotesScreen NotesScreen::make(const Input& in) {
    NotesScreen screen;
    screen.title = ScreenText::of("notes.title");
    screen.intro = ScreenText::of(in.needsQuestionnaire ? "quest.afterNotes" : "notes.body");
    for (const auto& question : NotesDraft::questions()) {
        Item item;
        item.id = question.id;
        item.label = ScreenText::of("notes." + question.id);
        item.lowest = question.lowest;
        item.highest = question.highest;
        const auto found = in.notes.answers.find(question.id);
        if (found != in.notes.answers.end()) item.rating = found->second;
        // An unrated item is marked only once the input asks for it, so a fresh form does not
        // start out red.
        item.missing = in.showMissingNotes && !item.rating;
        screen.items.push_back(item);
    }
    // The privacy hint is a sentence of its own that the comment label quotes.
    screen.commentLabel = ScreenText::of("notes.comment", tr("common.privacyHint"));
    screen.counter =
        ScreenText::of("quest.chars", in.notes.commentScalars(), NotesDraft::commentLimit);
    screen.counterRed = in.notes.commentTooLong();
    if (in.failure) screen.failure = DoneScreen::text(*in.failure);
    // Missing ratings do not disable the button; only a running save or an overlong comment does.
    screen.sendEnabled = !in.busy && !in.notes.commentTooLong();
    screen.otherEnabled = !in.busy;
    screen.spinner = in.busy;
    return screen;
}

}  // namespace tolvane
