/*
 * Models the end of a questionnaire submission as one variant, so exactly one result is held
 * together with the data that belongs to it. Delivered and saved answers both carry delivery
 * facts, an upgrade demand may carry a version, and the other cases are plain markers.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"

namespace tolvane {

// The result of submitting questionnaire answers.
struct QuestionnaireOutcome {
    struct Delivered {
        DeliveryFacts facts;
        friend bool operator==(const Delivered&, const Delivered&) = default;
    };
    struct SavedForRetry {
        DeliveryFacts facts;
        friend bool operator==(const SavedForRetry&, const SavedForRetry&) = default;
    };
    struct UpgradeRequired {
        std::optional<std::string> minimumVersion;
        friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
    };
    struct NeedsReview {
        friend bool operator==(const NeedsReview&, const NeedsReview&) = default;
    };
    struct Rejected {
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct SessionEnded {
        friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
    };
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };

    std::variant<Delivered, SavedForRetry, UpgradeRequired, NeedsReview, Rejected, SessionEnded,
                 Closed>
        value;

    // Compares the held case first, then its payload: Delivered and SavedForRetry differ even with
    // equal facts, while two Rejected values are equal.
    friend bool operator==(const QuestionnaireOutcome&, const QuestionnaireOutcome&) = default;
};

}  // namespace tolvane
