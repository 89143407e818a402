/*
 * Derives from the draft's answers and comment whether it can be sent and what is still missing.
 */
#include "TolvaneMacCore/Flow/NotesDraft.hpp"

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

std::int64_t NotesDraft::commentScalars() const {
    return static_cast<std::int64_t>(Unicode::scalarCount(comment));
}

bool NotesDraft::canSend() const {
    // The limit is inclusive: 1000 scalars pass, 1001 do not.
    return SessionNotes::canSend(answers, false) && commentScalars() <= commentLimit;
}

std::vector<std::string> NotesDraft::unanswered() const {
    std::vector<std::string> missing;
    for (const auto& question : questions()) {
        if (!answers.contains(question.id)) missing.push_back(question.id);
    }
    return missing;
}

}  // namespace tolvane
