#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TolvaneCore/Feedback/SessionNotes.hpp"

namespace tolvane {

// The participant's unsent ratings and comment, with the limits the notes
// screen enforces. Lengths count Unicode scalars.
struct NotesDraft {
    static constexpr std::int64_t commentLimit = 1000;

    std::map<std::string, std::int64_t> answers;
    std::string comment;

    static const std::vector<SessionNotes::Item>& questions() { return SessionNotes::questions(); }

    std::int64_t commentScalars() const;
    bool commentTooLong() const { return commentScalars() > commentLimit; }
    bool canSend() const;
    // Questions without an entry, in display order; the rating is not examined.
    std::vector<std::string> unanswered() const;

    friend bool operator==(const NotesDraft&, const NotesDraft&) = default;
};

}  // namespace tolvane
