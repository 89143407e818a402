#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"
#include "TolvaneMacCore/Flow/QuestionnaireIssue.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

// What the questionnaire screen shows: the load state, the server's form with one editor per
// question rule, the answers' problems once a send was tried, notices and failures.
struct QuestionnaireScreen {
    // Where loading the form stands.
    struct Load {
        enum class State { idle, loading, ready, failed };
        State state = State::idle;
        std::optional<FeedbackFailure> failure;  // for `failed`
        friend bool operator==(const Load&, const Load&) = default;
    };
    // What the platform said about the answers.
    enum class Notice { upgradeRequired, outdated, rejected, pendingRetry, sessionEnded, closed };

    struct Input {
        Load load;
        std::optional<Questionnaire> form;
        std::optional<Notice> notice;
        bool busy = false;
        std::optional<FeedbackFailure> failure;
        bool showIssues = false;
        QuestionnaireRawAnswers raw;
    };

    struct NumberEditor {
        std::string text;  // as typed
        ScreenText hint;
        friend bool operator==(const NumberEditor&, const NumberEditor&) = default;
    };
    struct RatingEditor {
        std::int64_t max = 5;
        std::optional<std::int64_t> selected;  // the answer read as an integer in 1...max
        bool clearButton = false;              // optional questions with an answer
        friend bool operator==(const RatingEditor&, const RatingEditor&) = default;
    };
    struct TextEditor {
        std::string text;
        ScreenText counter;
        friend bool operator==(const TextEditor&, const TextEditor&) = default;
    };
    struct OptionsEditor {
        struct Entry {
            ScreenText label;
            std::string answer;  // "" for the "quest.choose" entry
            friend bool operator==(const Entry&, const Entry&) = default;
        };
        std::vector<Entry> entries;  // "quest.choose" first, then the options in order
        std::size_t selected = 0;
        friend bool operator==(const OptionsEditor&, const OptionsEditor&) = default;
    };
    using Editor = std::variant<NumberEditor, RatingEditor, TextEditor, OptionsEditor>;

    struct Question {
        std::string id;
        ScreenText heading;
        Editor editor;
        std::optional<ScreenText> issue;
        friend bool operator==(const Question&, const Question&) = default;
    };

    enum class Body { loading, loadFailed, form, nothing };

    ScreenText title;
    ScreenText videoStatus;
    std::optional<ScreenText> notice;
    bool editingLocked = false;  // question blocks and the send button disabled
    Body body = Body::loading;
    std::optional<ScreenText> loadFailure;  // with the retry button
    std::optional<ScreenText> intro;
    std::vector<Question> questions;
    ScreenText privacyHint;
    std::optional<ScreenText> failure;
    bool sendEnabled = false;  // calls submitQuestionnaire; default action
    bool sending = false;
    bool otherEnabled = false;  // sends back
    bool loadOnAppear = false;  // the screen asks for the form when it appears

    static QuestionnaireScreen make(const Input& input);

    static ScreenText text(Notice notice);
    static ScreenText text(const QuestionnaireIssue& issue);
    static ScreenText numberHint(const std::optional<std::string>& min,
                                 const std::optional<std::string>& max, bool integer);
    // The rating an answer selects: a decimal integer with an optional sign; none otherwise.
    static std::optional<std::int64_t> ratingOf(const std::string& answer);
};

}  // namespace tolvane
