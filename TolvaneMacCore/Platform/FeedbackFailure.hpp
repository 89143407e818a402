#pragma once

#include <exception>
#include <optional>
#include <string>

#include "TolvaneMacCore/Base/PlatformError.hpp"

namespace tolvane {

// Why notes or questionnaire answers could not be delivered. Thrown by value.
struct FeedbackFailure final : std::exception {
    enum class Kind {
        upgradeRequired,  // text: the lowest acceptable version, when known
        codeReplaced,     // text: cleaned server text
        wrongPlatform,    // text: cleaned server text
        offline,
        outdated,
        invalid,
        sessionEnded,
        closed,
        unavailable,
        failed,
    };

    FeedbackFailure(Kind kind, std::optional<std::string> text = std::nullopt)
        : kind(kind), text(std::move(text)) {}

    Kind kind;
    // The payload of the first three cases; absent for the others.
    std::optional<std::string> text;

    // Folds any thrown error; a FeedbackFailure passes unchanged. Never throws.
    static FeedbackFailure from(const std::exception_ptr& error);
    // The folding table for a code already folded; `api` when it was one.
    static FeedbackFailure fromCode(const std::string& code, const APIError* api);

    // The platform refusal to hand to the flow: code replaced or wrong
    // platform, with the same text; nothing otherwise.
    std::optional<PlatformError> refusal() const;

    const char* what() const noexcept override;

    friend bool operator==(const FeedbackFailure& a, const FeedbackFailure& b) {
        return a.kind == b.kind && a.text == b.text;
    }
};

}  // namespace tolvane
