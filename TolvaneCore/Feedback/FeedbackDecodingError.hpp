#pragma once

#include <exception>
#include <string>

namespace tolvane {

// A stored feedback file ("questionnaire.json", "session-notes.json") whose
// content does not decode as the stored form. The file is left as it is.
struct FeedbackDecodingError final : std::exception {
    explicit FeedbackDecodingError(std::string why) : why(std::move(why)) {}
    const char* what() const noexcept override { return why.c_str(); }
    std::string why;
};

}  // namespace tolvane
