// Questionnaire and notes travelling through the outboxes and the API client
// to the loopback platform over real sockets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnaireOutbox.hpp"
#include "TolvaneCore/Feedback/SessionNotesOutbox.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using D = QuestionnaireDeliveryResult;
using R = QuestionnaireOutboxRecord;

// Exponent and trailing-zero literals on purpose: they must arrive exactly.
const char* formV1 = R"({"formVersion":1,"intro":"About the session","questions":[
{"id":"fun","type":"rating","required":true,"prompt":"Fun?","rating":{"max":5}},
{"id":"hours","type":"number","required":true,"prompt":"Hours","number":{"min":0.50,"max":1E+2}},
{"id":"where","type":"options","required":true,"prompt":"Where","options":[{"id":"pc","label":"PC"},{"id":"tv","label":"TV"}]},
{"id":"note","type":"text","required":false,"prompt":"Note","text":{"maxLength":20}}]})";

// Version 2 drops "hours" and lowers nothing else.
const char* formV2 = R"({"formVersion":2,"intro":"About the session","questions":[
{"id":"fun","type":"rating","required":true,"prompt":"Fun?","rating":{"max":5}},
{"id":"where","type":"options","required":true,"prompt":"Where","options":[{"id":"pc","label":"PC"},{"id":"tv","label":"TV"}]},
{"id":"note","type":"text","required":false,"prompt":"Note","text":{"maxLength":20}}]})";

// Runs the outboxes and the client against a separate platform process. Requests under /_control
// and the state reads let a test arrange the platform and look at what it stored, apart from what
// the client reports.
class FeedbackDelivery : public ::testing::Test {
protected:
    // Puts version 1 of the form in place before each test body, so a test that moves on to
    // version 2 does not affect the next.
    void SetUp() override { control("POST", "/_control/feedback/questionnaire", formV1); }

    // A bad status is recorded with EXPECT, because the fatal ASSERT macros cannot be used in a
    // function that returns a value. The test goes on with whatever body came back.
    std::string control(const std::string& method, const std::string& path,
                        const std::string& body = {}) {
        HttpRequest request;
        request.method = method;
        request.url = server.baseURL() + path;
        if (method == "POST") request.body = body;
        request.totalTimeout = std::chrono::seconds(10);
        const HttpResponse response = http->perform(request);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return response.body;
    }
    // Asks the platform for a new session of the participation. The expiry is the start of 2100 in
    // UTC, so tokens do not run out during a test.
    std::string tokenFor(const std::string& participationId) {
        const auto reply =
            nlohmann::json::parse(control("POST", "/_control/sessions",
                                          nlohmann::json{{"participationId", participationId},
                                                         {"expiresAtUnixMs", 4'102'444'800'000}}
                                              .dump()));
        return reply.at("token").get<std::string>();
    }
    // Reads the platform's own record of the participation, which shows that the answers arrived
    // and not merely that the client thinks so.
    nlohmann::json view(const std::string& participationId) {
        return nlohmann::json::parse(
            server.state("session"))["participations"][participationId]["view"];
    }

    // Captures the token by value, as the returned function outlives this parameter. A refusal
    // leaves the call as an APIError, and flush turns it into a delivery result.
    QuestionnaireOutbox::Send sendAnswers(const std::string& token) {
        return [this, token](const QuestionnaireSubmission& s, const std::string& language) {
            api.postQuestionnaireAnswers(token, s, language);
        };
    }
    QuestionnaireOutbox::Fetch fetchForm(const std::string& token) {
        return [this, token](const std::string& language) {
            return api.questionnaire(token, language);
        };
    }

    // Order matters: members are built from top to bottom, so the server is running when the
    // client below reads its port, and it is torn down after the members that follow it.
    test::LocalPlatformProcess server;
    std::shared_ptr<HttpSession> http = HttpSession::make();
    APIClient api{ServerConfig::localPlatform("127.0.0.1", server.port()),
                  ClientInfo{"3.1.0", 14, "en", "macos"}};
    test::Sandbox sandbox;
    ManualTimeSource clock{1'772'366'405'250, 1'000'000};  // 2026-03-01T12:00:05.250Z
};

TEST_F(FeedbackDelivery, QuestionnaireAnsweredThenOutdatedAndRefetched) {
    const std::string token = tokenFor("p-demo");
    const Questionnaire form = api.questionnaire(token, "pt-BR");
    EXPECT_EQ(server.requestsTo("/api/app/v1/questionnaire").at(0).query, "lang=pt");
    ASSERT_EQ(form.questions.size(), 4u);
    // The limits are kept as the text that arrived. Read as a double, 0.50 would come back as 0.5
    // and 1E+2 as 100.
    EXPECT_EQ(std::get<QuestionnaireNumberRules>(form.questions[1].rules),
              (QuestionnaireNumberRules{"0.50", "1E+2", false}));

    QuestionnaireOutbox outbox(sandbox / "Feedback", clock);
    const QuestionnaireRawAnswers raw{
        {"fun", "4"}, {"hours", "2,50"}, {"where", "pc"}, {"note", "ok \"fine\""}};
    // The submission id is not known in advance, so the saved submission is kept to build the
    // expected body from it.
    const auto submission = outbox.save("p-demo", form, raw, "pt");
    EXPECT_EQ(outbox.flush("p-demo", false, false, sendAnswers(token), fetchForm(token)),
              D{D::Completed{}});

    const auto logged = server.requestsTo("/api/app/v1/questionnaire-answers");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].query, "lang=pt");
    // The comma in "2,50" is taken as a decimal point and the value is sent as 25e-1, that is 2.5.
    // The rating "4" becomes a bare number, while the option and the note stay strings.
    EXPECT_EQ(logged[0].body, "{\"formVersion\":1,\"submissionId\":\"" +
                                  submission.submissionId.string() +
                                  "\",\"answeredAt\":\"2026-03-01T12:00:05.250Z\",\"answers\":["
                                  R"({"questionId":"fun","value":4},)"
                                  R"({"questionId":"hours","value":25e-1},)"
                                  R"({"questionId":"where","value":"pc"},)"
                                  R"({"questionId":"note","value":"ok \"fine\""}]})");
    EXPECT_EQ(view("p-demo")["questionnaire"]["answered"], true);
    // Delivered once: a later flush sends nothing.
    EXPECT_EQ(outbox.flush("p-demo", true, false, sendAnswers(token), fetchForm(token)),
              D{D::Idle{}});
    EXPECT_EQ(server.requestsTo("/api/app/v1/questionnaire-answers").size(), 1u);

    // A second participant's answers wait for version 1 while the platform
    // moves on to version 2: the send is refused, the form refetched in the
    // same flush, and what still fits is kept for review.
    const std::string other = tokenFor("p-demo");
    // Clears the delivered record, then queues the same answers against version 1 before the
    // platform changes its form. Done the other way round, there would be nothing outdated to
    // refuse.
    outbox.clear("p-demo");
    outbox.save("p-demo", form, raw, "en");
    control("POST", "/_control/feedback/questionnaire", formV2);
    EXPECT_EQ(outbox.flush("p-demo", false, false, sendAnswers(other), fetchForm(other)),
              D{D::DraftNeedsReview{}});
    const R draft = *outbox.record("p-demo");
    EXPECT_EQ(draft.state, R::State(R::Draft{}));
    EXPECT_EQ(draft.form->formVersion, 2);
    // "hours" is gone because version 2 has no such question; the other three answers still fit
    // and keep their raw text.
    EXPECT_EQ(draft.rawAnswers,
              (QuestionnaireRawAnswers{{"fun", "4"}, {"where", "pc"}, {"note", "ok \"fine\""}}));

    // Saving the draft against the refetched form queues it again, now as a version 2 submission.
    outbox.save("p-demo", *draft.form, draft.rawAnswers, "en");
    EXPECT_EQ(outbox.flush("p-demo", true, false, sendAnswers(other), fetchForm(other)),
              D{D::Completed{}});
    const auto accepted = nlohmann::json::parse(server.state("feedback"))["answers"]["p-demo"];
    // Two entries: the first version 1 delivery and this one. The refused submission left no
    // trace.
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[1]["formVersion"], 2);
}

TEST_F(FeedbackDelivery, RefusalsEndDeliveryAsTheyShould) {
    QuestionnaireOutbox outbox(sandbox / "Feedback", clock);
    const Questionnaire form = api.questionnaire(tokenFor("p-demo"), "en");
    // The optional note is left out; the three required questions are enough for save.
    const QuestionnaireRawAnswers raw{{"fun", "5"}, {"hours", "1"}, {"where", "tv"}};

    // A closed participation: the answers are given up and the record goes.
    const std::string closed = tokenFor("p-closed");
    outbox.save("p-closed", form, raw, "en");
    const D dropped = outbox.flush("p-closed", true, false, sendAnswers(closed), fetchForm(closed));
    // Stops here if the result is of another kind, since std::get would then throw.
    ASSERT_TRUE(dropped.is<D::Dropped>());
    EXPECT_EQ(std::get<D::Dropped>(dropped.value).error.code, "participation_closed");
    EXPECT_EQ(std::get<D::Dropped>(dropped.value).error.httpStatus, 410);
    EXPECT_FALSE(outbox.record("p-closed").has_value());

    // An expired token: the session must be renewed; kept when asked to.
    outbox.save("p-demo", form, raw, "en");
    // The third argument is true here and false in the flush below. Both report Reauthenticate,
    // but with true the record stays queued and with false it is deleted.
    const D kept = outbox.flush("p-demo", true, true, sendAnswers("stale"), fetchForm("stale"));
    ASSERT_TRUE(kept.is<D::Reauthenticate>());
    EXPECT_EQ(std::get<D::Reauthenticate>(kept.value).error.code, "session_expired");
    EXPECT_EQ(outbox.record("p-demo")->state, R::State(R::Queued{}));
    EXPECT_TRUE(outbox.flush("p-demo", true, false, sendAnswers("stale"), fetchForm("stale"))
                    .is<D::Reauthenticate>());
    EXPECT_FALSE(outbox.record("p-demo").has_value());

    // Answers the platform finds invalid: the record waits for the participant.
    const std::string token = tokenFor("p-demo");
    // Built by hand and posted straight through the client, past the outbox. "moon" is not among
    // the options "pc" and "tv", and the required "fun" and "hours" are missing.
    QuestionnaireSubmission bogus{1,
                                  UUID::random(),
                                  feedback_time::fromUnixMs(clock.unixMs()),
                                  {{"where", QuestionnaireAnswer::Option{"moon"}}}};
    try {
        api.postQuestionnaireAnswers(token, bogus, "en");
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e.code, "invalid_request");
        EXPECT_EQ(e.httpStatus, 400);
    }
    // An answer that cannot be encoded is refused before anything is sent.
    server.clearRequests();
    // 1e400 lies beyond the range of a double, whose largest value is about 1.8e308.
    bogus.answers = {{"hours", QuestionnaireAnswer::Number{"1e400"}}};
    EXPECT_THROW(api.postQuestionnaireAnswers(token, bogus, "en"), APIError);
    EXPECT_TRUE(server.requestsTo("/api/app/v1/questionnaire-answers").empty());
}

TEST_F(FeedbackDelivery, NotesAreDeliveredOnceAndNotAgain) {
    const std::string token = tokenFor("p-demo");
    SessionNotesOutbox outbox(sandbox / "Feedback", clock);
    outbox.save("p-demo",
                {{"game_score", 9},
                 {"recommend", 10},
                 {"fun", 4},
                 {"understand", 5},
                 {"visual", 3},
                 {"pace", 2},
                 {"keep_playing", 1}},
                std::nullopt);
    Enrollment enrollment("p-demo", token, 0, JSONValue());
    // The token comes in as an argument instead of being captured, so the Authorization check
    // below proves that deliver passes on the enrollment's own token.
    const auto send = [this](const std::string& t, const SessionNotes& notes) {
        api.postRatings(t, notes);
    };
    EXPECT_EQ(outbox.deliver(enrollment, false, false, send),
              SessionNotesOutbox::DeliveryResult::sent);
    // The second argument differs from the first call, yet nothing is sent: the notes are already
    // delivered. The single logged request below confirms it.
    EXPECT_EQ(outbox.deliver(enrollment, true, false, send),
              SessionNotesOutbox::DeliveryResult::idle);

    const auto logged = server.requestsTo("/api/app/v1/ratings");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("Authorization"), "Bearer " + token);
    // The keys arrive in alphabetical order whatever the order given to save, and the missing
    // comment is sent as an explicit null.
    EXPECT_EQ(
        logged[0].body,
        R"({"answeredAt":"2026-03-01T12:00:05.250Z","answers":{"fun":4,"game_score":9,"keep_playing":1,)"
        R"("pace":2,"recommend":10,"understand":5,"visual":3},"comment":null})");
    EXPECT_EQ(view("p-demo")["notes"]["answered"], true);

    // A closed participation's notes are dropped after the platform says so.
    outbox.save("p-closed",
                {{"game_score", 1},
                 {"recommend", 1},
                 {"fun", 1},
                 {"understand", 1},
                 {"visual", 1},
                 {"pace", 1},
                 {"keep_playing", 1}},
                "bye");
    Enrollment closed("p-closed", tokenFor("p-closed"), 0, JSONValue());
    EXPECT_EQ(outbox.deliver(closed, false, false, send),
              SessionNotesOutbox::DeliveryResult::dropped);
    // Dropped notes are removed from the outbox, so a later delivery would not try them again.
    EXPECT_FALSE(outbox.pending("p-closed").has_value());
}

// Stands outside the fixture because its server must start from its own scenario, with its own
// form and minimum app version.
TEST(FeedbackScenario, TheScenarioFormKeepsItsLiteralsAndAnOldClientIsAskedToUpgrade) {
    test::Sandbox sandbox;
    const auto scenario = sandbox.write("scenario.json", R"({"minAppVersion":"4.0",
        "codes":{"AAAAAA":"p-x"},"participations":{"p-x":{"view":{"codeName":"X"}}},
        "questionnaire":{"formVersion":5,"intro":"i","questions":[
          {"id":"h","type":"number","required":true,"prompt":"p","number":{"min":0.50,"max":1E+2}}]}})");
    ::setenv("TOLVANE_LOCAL_PLATFORM_SCENARIO", scenario.c_str(), 1);
    // The variable is set just around this line: the server process takes it over when it starts,
    // and servers started by later tests do not see it.
    test::LocalPlatformProcess server;
    ::unsetenv("TOLVANE_LOCAL_PLATFORM_SCENARIO");

    // Without the fixture's helpers the session is requested by hand, for the participation named
    // in the scenario.
    HttpRequest request;
    request.method = "POST";
    request.url = server.baseURL() + "/_control/sessions";
    request.body = R"({"participationId":"p-x","expiresAtUnixMs":4102444800000})";
    const std::string token = nlohmann::json::parse(HttpSession::make()->perform(request).body)
                                  .at("token")
                                  .get<std::string>();

    const auto config = ServerConfig::localPlatform("127.0.0.1", server.port());
    // The two clients differ in version alone. 4.2.0 meets the scenario's minimum of 4.0 and can
    // fetch the form; 3.1.0 falls below it.
    const APIClient current{config, ClientInfo{"4.2.0", 14, "en", "macos"}};
    const APIClient old{config, ClientInfo{"3.1.0", 14, "en", "macos"}};
    const Questionnaire form = current.questionnaire(token, "en");
    EXPECT_EQ(form.formVersion, 5);
    EXPECT_EQ(std::get<QuestionnaireNumberRules>(form.questions.at(0).rules),
              (QuestionnaireNumberRules{"0.50", "1E+2", false}));

    ManualTimeSource clock{1'772'366'405'250, 0};
    QuestionnaireOutbox outbox(sandbox / "Feedback", clock);
    outbox.save("p-x", form, {{"h", "7"}}, "en");
    // The form came through the current client, but sending and refetching both use the old one,
    // so the delivery itself meets the version check.
    const D result = outbox.flush(
        "p-x", true, false,
        [&](const QuestionnaireSubmission& s, const std::string& language) {
            old.postQuestionnaireAnswers(token, s, language);
        },
        [&](const std::string& language) { return old.questionnaire(token, language); });
    ASSERT_TRUE(result.is<D::UpgradeRequired>());
    EXPECT_EQ(std::get<D::UpgradeRequired>(result.value).error.httpStatus, 426);
    // The answers are not lost: the record stays, marked with the version to reach, the "4.0" set
    // as minAppVersion in the scenario.
    EXPECT_EQ(outbox.record("p-x")->state, R::State(R::UpgradeRequired{"4.0"}));
}

}  // namespace
}  // namespace tolvane
