// The questionnaire and ratings endpoints of APIClient.

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnaireOutboxRecord.hpp"
#include "TolvaneCore/Feedback/SessionNotes.hpp"

namespace tolvane {

// Nothing is escaped here, so each piece has to be valid JSON text already: the id and the date
// are placed between quotes as they are, and encodedForWire must yield one complete JSON value.
// With form version 3 and answers encoding as 1 and 2.50, the text starts {"formVersion":3 and
// ends "answers":[1,2.50]}.
std::string APIClient::questionnaireBody(const QuestionnaireSubmission& submission) {
    // Assembled as text: each answer goes in exactly as it encodes itself, so
    // a number answer stays an unquoted exact decimal and never passes
    // through a double.
    std::string body = "{\"formVersion\":" + std::to_string(submission.formVersion);
    body += ",\"submissionId\":\"" + submission.submissionId.string() + "\"";
    body += ",\"answeredAt\":\"" + feedback_time::iso8601(submission.answeredAt) + "\"";
    body += ",\"answers\":[";
    for (std::size_t i = 0; i < submission.answers.size(); ++i) {
        // The comma goes before each answer but the first, so no answers gives [] and two give
        // [a,b]; a trailing comma would not be valid JSON.
        if (i > 0) body += ',';
        body += submission.answers[i].encodedForWire();
    }
    body += "]}";
    return body;
}

std::optional<FeedbackTime> APIClient::readAnswerDate(const std::string& text) {
    return feedback_time::readISO8601(text);
}

// The decoder takes the raw body and does not go through successJSON as the two posts below do, so
// checking the reply's shape rests with Questionnaire::parseResponse.
Questionnaire APIClient::questionnaire(const std::optional<std::string>& token,
                                       const std::optional<std::string>& language,
                                       std::stop_token stop) const {
    Call call;
    call.method = "GET";
    call.path = "questionnaire";
    call.token = token;
    call.language = language;
    // Without this the Call default of 256 KiB would apply to the form.
    call.responseLimit = questionnaireResponseLimit;
    return send(
        call,
        [](const std::string& body, int status) {
            try {
                return Questionnaire::parseResponse(body);
            } catch (const APIError& error) {
                // The parser sees text only and cannot know the HTTP status, so its error is
                // rebuilt with the same code and details plus the status. Exceptions of other
                // types pass through untouched.
                throw APIError(error.code, status, std::nullopt, error.details);
            }
        },
        stop);
}

FeedbackTime APIClient::postQuestionnaireAnswers(const std::optional<std::string>& token,
                                                 const QuestionnaireSubmission& submission,
                                                 const std::optional<std::string>& language,
                                                 std::stop_token stop) const {
    const std::string body = questionnaireBody(submission);  // throws before anything is sent
    Call call;
    call.method = "POST";
    call.path = "questionnaire-answers";
    call.token = token;
    call.language = language;
    // The text is captured by copy, so the producer owns its bytes and gives the same body each
    // time it is called.
    call.body = [body] { return body; };
    call.requestLimit = answersRequestLimit;
    return send(
        call,
        [](const std::string& text, int status) {
            const JSONValue reply = successJSON(text, status);
            const auto recorded = reply["recorded"];
            const auto answered = reply["answered"];
            const auto at = reply["answeredAt"];
            // Absence is carried along: a missing member, a value that is not a string and an
            // unreadable date all end as an empty `time`, which the single test below refuses.
            const auto atText = at ? at->stringValue() : std::nullopt;
            const auto time = atText ? readAnswerDate(*atText) : std::nullopt;
            // boolValue gives an optional, and an empty optional is unequal to true, so a flag of
            // another JSON type is refused just like false.
            if (!recorded || recorded->boolValue() != true || !answered ||
                answered->boolValue() != true || !time) {
                throw APIError("invalid_response", status);
            }
            // The caller gets the time read from the reply, not submission.answeredAt.
            return *time;
        },
        stop);
}

void APIClient::postRatings(const std::optional<std::string>& token, const SessionNotes& notes,
                            std::stop_token stop) const {
    JSONValue::Object ratings;
    for (const auto& [id, value] : notes.answers()) ratings.emplace(id, JSONValue(value));
    // "comment" is sent in either case, as JSON null when the notes have none.
    JSONValue::Object body{
        {"answeredAt", feedback_time::iso8601(notes.answeredAt())},
        {"answers", std::move(ratings)},
        {"comment", notes.comment() ? JSONValue(*notes.comment()) : JSONValue()}};
    Call call;
    call.method = "POST";
    call.path = "ratings";
    call.token = token;
    // The encoding runs while the lambda is being built, so it is done once and an exception from
    // it leaves before send is called.
    call.body = [text = JSONValue(std::move(body)).encoded()] { return text; };
    send(
        call,
        [](const std::string& text, int status) {
            const JSONValue reply = successJSON(text, status);
            const auto recorded = reply["recorded"];
            if (!recorded || recorded->boolValue() != true)
                throw APIError("invalid_response", status);
            // The value is discarded; success is simply that nothing was thrown.
            return 0;
        },
        stop);
}

}  // namespace tolvane
