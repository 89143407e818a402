#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

enum class QuestionnaireType { number, rating, text, options };

// "number", "rating", "text", "options".
std::string_view questionnaireTypeString(QuestionnaireType type);
// Exact, case-sensitive match of one of the four strings.
std::optional<QuestionnaireType> questionnaireTypeFrom(std::string_view text);

struct QuestionnaireOption {
    std::string id;  // exactly as sent; not blank; unique within its question
    std::string label;

    friend bool operator==(const QuestionnaireOption&, const QuestionnaireOption&) = default;
};

// Bounds are the platform's number literals exactly as sent ("0.50").
struct QuestionnaireNumberRules {
    std::optional<std::string> min;
    std::optional<std::string> max;
    bool integer = false;
    friend bool operator==(const QuestionnaireNumberRules&,
                           const QuestionnaireNumberRules&) = default;
};

struct QuestionnaireRatingRules {
    std::int64_t max = 5;  // 5 or 10
    friend bool operator==(const QuestionnaireRatingRules&,
                           const QuestionnaireRatingRules&) = default;
};

struct QuestionnaireTextRules {
    std::int64_t maxLength = 1;  // 1...2000 Unicode scalars
    friend bool operator==(const QuestionnaireTextRules&, const QuestionnaireTextRules&) = default;
};

struct QuestionnaireOptionsRules {
    std::vector<QuestionnaireOption> options;  // at least 2, in document order
    friend bool operator==(const QuestionnaireOptionsRules&,
                           const QuestionnaireOptionsRules&) = default;
};

struct QuestionnaireQuestion {
    using NumberRules = QuestionnaireNumberRules;
    using RatingRules = QuestionnaireRatingRules;
    using TextRules = QuestionnaireTextRules;
    using OptionsRules = QuestionnaireOptionsRules;
    // Cases in the order number, rating, text, options (QuestionnaireType).
    using Rules = std::variant<NumberRules, RatingRules, TextRules, OptionsRules>;

    std::string id;  // exactly as sent (not trimmed); unique in the document
    bool required = false;
    std::string prompt;
    Rules rules;

    QuestionnaireType type() const { return static_cast<QuestionnaireType>(rules.index()); }

    friend bool operator==(const QuestionnaireQuestion&, const QuestionnaireQuestion&) = default;
};

// The platform's questionnaire form. Parsing is all or nothing: one malformed
// member anywhere refuses the whole reply with APIError "invalid_response";
// a required question of an unknown type refuses it with "upgrade_required",
// an optional one is dropped.
struct Questionnaire {
    static constexpr std::int64_t maximumFormVersion = 2147483647;
    static constexpr std::size_t maximumQuestions = 100;
    static constexpr std::int64_t maximumTextLength = 2000;

    std::int64_t formVersion = 1;
    std::string intro;
    std::vector<QuestionnaireQuestion> questions;

    // The reply body of the questionnaire request, with its
    // {"success": true, "questionnaire": {...}} envelope.
    static Questionnaire parseResponse(std::string_view body);
    // A bare document.
    static Questionnaire parse(std::string_view bytes);
    // A tree is written out (sorted keys, compact) and parsed as bytes, so
    // its numbers meet the same literal rules. A non-finite double in the
    // tree throws the writer's JSONEncodeError.
    static Questionnaire parse(const JSONValue& tree);

    // The stored form kept in the questionnaire outbox file. Reading trusts
    // the document rules and checks only shape and types; it throws
    // FeedbackDecodingError.
    JSONValue storedJSON() const;
    static Questionnaire fromStoredJSON(const JSONValue& value);

    friend bool operator==(const Questionnaire&, const Questionnaire&) = default;
};

}  // namespace tolvane
