#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneCore/Feedback/FeedbackTime.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnaireAnswer.hpp"
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// One set of validated answers waiting to be sent.
struct QuestionnaireSubmission {
    std::int64_t formVersion = 1;
    UUID submissionId;                         // kept when the same record is submitted again
    FeedbackTime answeredAt;                   // when the participant first submitted
    std::vector<QuestionnaireAnswer> answers;  // in form order

    // {"answeredAt": seconds since 2001, "answers": [...], "formVersion": n,
    //  "submissionId": upper-case UUID}. Reading throws FeedbackDecodingError.
    JSONValue storedJSON() const;
    static QuestionnaireSubmission fromStoredJSON(const JSONValue& value);

    friend bool operator==(const QuestionnaireSubmission&,
                           const QuestionnaireSubmission&) = default;
};

// The questionnaire outbox's one record: the form being answered, the raw
// text of every answer, the built submission and where delivery stands.
struct QuestionnaireOutboxRecord {
    struct Draft {
        friend bool operator==(const Draft&, const Draft&) = default;
    };
    struct Queued {
        friend bool operator==(const Queued&, const Queued&) = default;
    };
    struct Outdated {
        friend bool operator==(const Outdated&, const Outdated&) = default;
    };
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct UpgradeRequired {
        std::optional<std::string> minAppVersion;
        friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
    };
    struct Completed {
        std::int64_t formVersion;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    using State = std::variant<Draft, Queued, Outdated, Invalid, UpgradeRequired, Completed>;

    std::string participationId;
    std::string language;               // "en", "pt" or "es"
    std::optional<Questionnaire> form;  // absent after completion
    QuestionnaireRawAnswers rawAnswers;
    std::optional<QuestionnaireSubmission> submission;
    State state;

    // The compact stored object; keys sorted by the writer. "form" and
    // "submission" are left out when absent. Reading ignores unknown members
    // and throws FeedbackDecodingError for anything missing or mistyped.
    JSONValue storedJSON() const;
    static QuestionnaireOutboxRecord fromStoredJSON(const JSONValue& value);

    friend bool operator==(const QuestionnaireOutboxRecord&,
                           const QuestionnaireOutboxRecord&) = default;
};

}  // namespace tolvane
