/*
 * Checks the ratings and comment of a participant's notes and converts them to and from their
 * stored JSON. The constructor is the single gate: answers from the form and records read back
 * from disk both pass through it, so constructed notes hold one in-range rating per listed item.
 * fromStoredJSON itself checks only the shape of the JSON, and canSend applies the same rating
 * check without building an object.
 */
#include "TolvaneCore/Feedback/SessionNotes.hpp"

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"

namespace tolvane {
namespace {

bool ratingsValid(const std::map<std::string, std::int64_t>& answers) {
    const auto& items = SessionNotes::questions();
    // Equal sizes plus every listed id found leaves no room for an unknown id: seven answers that
    // include "mood" must lack a listed one, and the loop then fails.
    if (answers.size() != items.size()) return false;
    for (const auto& item : items) {
        auto it = answers.find(item.id);
        if (it == answers.end() || it->second < item.lowest || it->second > item.highest) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::vector<SessionNotes::Item>& SessionNotes::questions() {
    static const std::vector<Item> items{
        {"game_score", 1, 10}, {"recommend", 1, 10}, {"fun", 1, 5},          {"understand", 1, 5},
        {"visual", 1, 5},      {"pace", 1, 5},       {"keep_playing", 1, 5},
    };
    return items;
}

SessionNotes::SessionNotes(std::map<std::string, std::int64_t> answers,
                           std::optional<std::string> comment, FeedbackTime answeredAt)
    : answeredAt_(answeredAt) {
    if (!ratingsValid(answers)) throw APIError("invalid_request");
    if (comment) {
        // Counted before trimming: white space still counts against the limit.
        if (Unicode::scalarCount(*comment) > maximumCommentScalars) {
            throw APIError("invalid_request");
        }
        const auto kept = Unicode::trimmingWhiteSpace(*comment);
        // A comment of white space only leaves comment_ unset, so it compares equal to notes
        // without one.
        if (!kept.empty()) comment_ = std::string(kept);
    }
    answers_ = std::move(answers);
}

bool SessionNotes::canSend(const std::map<std::string, std::int64_t>& answers, bool busy) {
    return !busy && ratingsValid(answers);
}

JSONValue SessionNotes::storedJSON() const {
    JSONValue::Object ratings;
    for (const auto& [id, value] : answers_) ratings.emplace(id, JSONValue(value));
    JSONValue::Object out{{"answeredAt", feedback_time::storedJSON(answeredAt_)},
                          {"answers", std::move(ratings)}};
    if (comment_) out.emplace("comment", *comment_);
    return out;
}

SessionNotes SessionNotes::fromStoredJSON(const JSONValue& value) {
    if (!value.objectPtr()) throw FeedbackDecodingError("notes: not an object");
    auto answersMember = value["answers"];
    const auto* ratings = answersMember ? answersMember->objectPtr() : nullptr;
    if (!ratings) throw FeedbackDecodingError("notes: answers is missing");
    std::map<std::string, std::int64_t> answers;
    // Any id and any integer pass here. A "fun" rating of 6 is well formed and is refused only by
    // the constructor call at the end.
    for (const auto& [id, rating] : *ratings) {
        auto i = rating.int64Value();
        if (!i) throw FeedbackDecodingError("notes: a rating is not an integer");
        answers.emplace(id, *i);
    }
    std::optional<std::string> comment;
    if (auto c = value["comment"]; c && !c->isNull()) {
        comment = c->stringValue();
        if (!comment) throw FeedbackDecodingError("notes: comment is not a string");
    }
    auto answeredMember = value["answeredAt"];
    auto answeredAt =
        answeredMember ? feedback_time::fromStoredJSON(*answeredMember) : std::nullopt;
    // Also reached when the member is present but cannot be read as a time.
    if (!answeredAt) throw FeedbackDecodingError("notes: answeredAt is missing");
    return SessionNotes(std::move(answers), std::move(comment), *answeredAt);
}

}  // namespace tolvane
