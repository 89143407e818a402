#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// What the notes, questionnaire and done screens ask of the feedback model. Each call returns
// at once; the model publishes its new state, which the shell renders again.
class FeedbackActions {
public:
    virtual ~FeedbackActions() = default;

    // Notes: one item's rating (none clears it), the comment, and sending the draft.
    virtual void setAnswer(const std::string& itemId, std::optional<std::int64_t> rating) = 0;
    virtual void setComment(const std::string& comment) = 0;
    virtual void submitNotes() = 0;
    // Done: deliver the pending notes and questionnaire answers again.
    virtual void retryFeedback() = 0;
    // Questionnaire: load the form, store one raw answer, submit the answers.
    virtual void loadQuestionnaire() = 0;
    virtual void setRaw(const std::string& questionId, const std::string& text) = 0;
    virtual void submitQuestionnaire() = 0;
};

}  // namespace tolvane
