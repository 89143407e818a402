#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Feedback/FeedbackTime.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The participant's rated notes: exactly the seven items, each within its
// scale, and an optional comment of at most 1000 Unicode scalars.
class SessionNotes final {
public:
    struct Item {
        std::string id;
        std::int64_t lowest;
        std::int64_t highest;  // both ends are valid ratings
    };
    static constexpr std::size_t maximumCommentScalars = 1000;

    // The seven items in the order the notes screen shows them.
    static const std::vector<Item>& questions();

    // Throws APIError "invalid_request" (code only) when any rule fails. The
    // comment is trimmed of white space; blank means no comment.
    SessionNotes(std::map<std::string, std::int64_t> answers, std::optional<std::string> comment,
                 FeedbackTime answeredAt);

    // Whether the notes form may be sent; never looks at a comment.
    static bool canSend(const std::map<std::string, std::int64_t>& answers, bool busy);

    const std::map<std::string, std::int64_t>& answers() const { return answers_; }
    const std::optional<std::string>& comment() const { return comment_; }
    FeedbackTime answeredAt() const { return answeredAt_; }

    // Stored form: {"answeredAt": seconds since 2001, "answers": {...},
    // "comment": s (left out when absent)}. Reading validates again and
    // throws APIError "invalid_request" for a record that breaks a rule, or
    // FeedbackDecodingError for one of the wrong shape.
    JSONValue storedJSON() const;
    static SessionNotes fromStoredJSON(const JSONValue& value);

    friend bool operator==(const SessionNotes&, const SessionNotes&) = default;

private:
    std::map<std::string, std::int64_t> answers_;
    std::optional<std::string> comment_;
    FeedbackTime answeredAt_;
};

}  // namespace tolvane
