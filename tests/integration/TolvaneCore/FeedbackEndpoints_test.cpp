// The three feedback endpoints' reply checks against scripted replies of the
// loopback platform.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnaireOutboxRecord.hpp"
#include "TolvaneCore/Feedback/SessionNotes.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/LocalPlatformSuite.hpp"

namespace tolvane {
namespace {

using test::errorOf;

// The suite owns `server_` and must have it running before a fixture object is built, because the
// `api` member below reads its port while it is being initialised.
class FeedbackEndpoints : public test::LocalPlatformSuite {
protected:
    // Scripts one reply for an endpoint. The body travels as a plain string inside the fault, so a
    // test can send text that isn't valid JSON and have it arrive unchanged.
    static void reply(const std::string& endpoint, int status, const std::string& body) {
        server_->addFault(nlohmann::json{
            {"path", "/api/app/v1/" + endpoint},
            {"status", status},
            {"body", body}}.dump());
    }

    // The "es" given here is the fallback language: calls that pass no language show up in the
    // server's log with `lang=es`.
    APIClient api{ServerConfig::localPlatform("127.0.0.1", server_->port()),
                  ClientInfo{"3.1.0", 14, "es", "macos"}};
    QuestionnaireSubmission submission{
        1, UUID::random(), feedback_time::fromUnixMs(1'772'366'405'000), {}};
    // The keys are deliberately out of alphabetical order and the comment is padded with spaces,
    // so the ratings test can tell that the sent body is sorted and trimmed.
    SessionNotes notes{{{"game_score", 1},
                        {"recommend", 2},
                        {"fun", 3},
                        {"understand", 4},
                        {"visual", 5},
                        {"pace", 1},
                        {"keep_playing", 2}},
                       "  bien  ",
                       feedback_time::fromUnixMs(1'772'366'405'000)};
};

// Each scripted reply is followed at once by the call that meets it. A 200 can still end in an
// error, and that error must keep the 200 as its status.
TEST_F(FeedbackEndpoints, AFormRefusalCarriesTheReplyStatus) {
    // The reply is well formed, but a required question of type "slider" makes the client answer
    // `upgrade_required` instead of returning a form it can't show in full.
    reply(
        "questionnaire", 200,
        R"({"success":true,"questionnaire":{"formVersion":1,"intro":"","questions":[{"id":"s","type":"slider","required":true}]}})");
    EXPECT_EQ(errorOf([&] { (void)api.questionnaire("tok", std::nullopt); }),
              APIError("upgrade_required", 200));
    // JSON allows no leading zero, so `01` makes the whole reply unreadable and gives
    // `invalid_response`, not a form with version 1.
    reply("questionnaire", 200,
          R"({"success":true,"questionnaire":{"formVersion":01,"intro":"","questions":[]}})");
    EXPECT_EQ(errorOf([&] { (void)api.questionnaire("tok", std::nullopt); }),
              APIError("invalid_response", 200));
    // For a refusal by the platform the error takes its code from the body and its status from
    // HTTP.
    reply("questionnaire", 503, R"({"success":false,"code":"maintenance"})");
    const APIError unavailable = errorOf([&] { (void)api.questionnaire("tok", std::nullopt); });
    EXPECT_EQ(unavailable.code, "maintenance");
    EXPECT_EQ(unavailable.httpStatus, 503);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/questionnaire").at(0).query, "lang=es");
}

// The size limit belongs to the endpoint: 10 MiB passes for the form and fails for the answers
// reply.
TEST_F(FeedbackEndpoints, TheFormMayBeLargeButNotPastSixteenMebibytes) {
    const std::string head = R"({"success":true,"questionnaire":{"formVersion":2,"intro":")";
    const std::string tail = R"(","questions":[]}})";
    reply("questionnaire", 200, head + std::string(10 * 1024 * 1024, 'x') + tail);
    // Comparing the length, 10,485,760 characters, shows that the long text came through without
    // being cut.
    EXPECT_EQ(api.questionnaire("tok", "en").intro.size(), 10u * 1024 * 1024);
    // Past the limit the reply is refused while it streams in (17 x 1 MiB).
    const std::string mebibyte(1024 * 1024, 'x');
    // The fault holds a single mebibyte and has the server repeat it, which keeps the control
    // request small.
    server_->addFault(nlohmann::json{
        {"path", "/api/app/v1/questionnaire"},
        {"status", 200},
        {"body", mebibyte},
        {"bodyRepeat",
         17}}.dump());
    EXPECT_ANY_THROW((void)api.questionnaire("tok", "en"));
    // 10 MiB is far past what an answers reply may be.
    server_->addFault(nlohmann::json{
        {"path", "/api/app/v1/questionnaire-answers"},
        {"status", 200},
        {"body", mebibyte},
        {"bodyRepeat",
         10}}.dump());
    EXPECT_ANY_THROW((void)api.postQuestionnaireAnswers("tok", submission, "en"));
}

TEST_F(FeedbackEndpoints, AnswersRepliesMustSayRecordedAnsweredAndWhen) {
    struct Row {
        const char* body;
        bool accepted;
    };
    // Fractional seconds are accepted. Refused are the string "true" in place of a boolean,
    // `answered` false, a date without a time, and a missing `answeredAt`.
    const std::vector<Row> rows{
        {R"({"success":true,"recorded":true,"answered":true,"answeredAt":"2026-03-01T12:00:06Z"})",
         true},
        {R"({"success":true,"recorded":true,"answered":true,"answeredAt":"2026-03-01T12:00:06.5Z"})",
         true},
        {R"({"success":true,"recorded":"true","answered":true,"answeredAt":"2026-03-01T12:00:06Z"})",
         false},
        {R"({"success":true,"recorded":true,"answered":false,"answeredAt":"2026-03-01T12:00:06Z"})",
         false},
        {R"({"success":true,"recorded":true,"answered":true,"answeredAt":"2026-03-01"})", false},
        {R"({"success":true,"recorded":true,"answered":true})", false},
    };
    for (const auto& row : rows) {
        reply("questionnaire-answers", 200, row.body);
        if (row.accepted) {
            EXPECT_NO_THROW((void)api.postQuestionnaireAnswers("tok", submission, "pt"))
                << row.body;
        } else {
            EXPECT_EQ(errorOf([&] { (void)api.postQuestionnaireAnswers("tok", submission, "pt"); }),
                      APIError("invalid_response", 200))
                << row.body;
        }
    }
}

TEST_F(FeedbackEndpoints, RatingsTravelWithSortedKeysAndNeedRecorded) {
    // The platform refuses the unknown token; the body it received is logged.
    EXPECT_EQ(errorOf([&] { api.postRatings(" tok ", notes); }).code, "session_expired");
    const auto logged = server_->requestsTo("/api/app/v1/ratings");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(logged[0].query, "lang=es");
    // The whole body is compared as text, so key order counts. 1,772,366,405,000 ms is written as
    // 2026-03-01T12:00:05.000Z, always with three decimals here.
    EXPECT_EQ(
        logged[0].body,
        R"({"answeredAt":"2026-03-01T12:00:05.000Z","answers":{"fun":3,"game_score":1,"keep_playing":2,)"
        R"("pace":1,"recommend":2,"understand":4,"visual":5},"comment":"bien"})");
    reply("ratings", 200, R"({"success":true,"recorded":true})");
    EXPECT_NO_THROW(api.postRatings("tok", notes));
    reply("ratings", 200, R"({"success":true,"recorded":false})");
    EXPECT_EQ(errorOf([&] { api.postRatings("tok", notes); }), APIError("invalid_response", 200));
    // A blank token gives the same `session_expired` as the platform's own refusal earlier, so the
    // code alone can't tell them apart. Emptying the log first lets the last check prove that no
    // request was sent.
    server_->clearRequests();
    EXPECT_EQ(errorOf([&] { api.postRatings("  ", notes); }).code, "session_expired");
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/ratings").empty());
}

}  // namespace
}  // namespace tolvane
