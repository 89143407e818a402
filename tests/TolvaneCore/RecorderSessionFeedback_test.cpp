// The recorder session's feedback half over real outboxes in a sandbox and a
// scripted transport: which participation, token and language it uses, and
// which refusals reach the session's failure policy.

#include <gtest/gtest.h>

#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::errorOf;

using D = QuestionnaireDeliveryResult;
using Notes = SessionNotesOutbox::DeliveryResult;
using Editor = RecorderSession::QuestionnaireEditor;

// One complete set of scores, shared by the tests that save notes.
const std::map<std::string, std::int64_t> ratings = {
    {"game_score", 7}, {"recommend", 8}, {"fun", 3},         {"understand", 3},
    {"visual", 3},     {"pace", 3},      {"keep_playing", 3}};

// The defaults describe a participation that may save notes and whose questionnaire has form
// version 3, the same version that form(3) returns. Tests pass another kind or version to break
// one of these conditions.
std::string view(const std::string& kind = "varirode", std::int64_t formVersion = 3) {
    return R"({"participationId":"p-1","state":"consented","kind":")" + kind +
           R"(","questionnaire":{"required":true,"answered":false,"formVersion":)" +
           std::to_string(formVersion) + "}}";
}
// The single question is required, so submitting an empty set of answers must be refused.
std::string form(std::int64_t version) {
    return R"({"success":true,"questionnaire":{"formVersion":)" + std::to_string(version) +
           R"(,"intro":"Hello","questions":[{"id":"r","type":"rating","required":true,"prompt":"Rate","rating":{"max":5}}]}})";
}
const std::string recorded =
    R"({"success":true,"recorded":true,"answered":true,"answeredAt":"2026-01-01T00:00:00Z"})";
std::string refusal(const std::string& code) {
    return R"({"success":false,"code":")" + code + "\"}";
}

// The outboxes, the clock and the fake transport are shared with the session, so a test can script
// a reply, call the session, and then look at what was sent and stored.
class RecorderSessionFeedbackTest : public ::testing::Test {
protected:
    // The reply is scripted before the call, because redeeming sends a request at once. An expiry
    // of 0 does not count as past: tests using the default go on to fetch and submit with that
    // token.
    void redeem(const std::string& viewJSON = view(), std::int64_t expires = 0) {
        fake_->reply(200, R"({"success":true,"sessionToken":"tok-1","tokenExpiresAtUnixMs":)" +
                              std::to_string(expires) + R"(,"enrollment":)" + viewJSON + "}");
        session_->redeem("K7M2QX");
    }
    // Needs at least one request to have been sent. The 12 is the length of "/api/app/v1/", so the
    // result starts right after that prefix and stops before the query, if there is one.
    std::string lastPath() const {
        const auto requests = fake_->requests();
        const std::string& url = requests.back().url;
        const auto at = url.find("/api/app/v1/") + 12;
        return url.substr(
            at, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - at);
    }
    std::string lastURL() const { return fake_->requests().back().url; }

    test::Sandbox sandbox_;
    std::shared_ptr<test::FakeHttpSession> fake_ = std::make_shared<test::FakeHttpSession>();
    // The first value is the Unix time in milliseconds; the expiry tests below choose their times
    // relative to it.
    std::shared_ptr<ManualTimeSource> time_ =
        std::make_shared<ManualTimeSource>(1'767'000'000'000, 5'000);
    std::shared_ptr<SessionNotesOutbox> notes_ =
        std::make_shared<SessionNotesOutbox>(sandbox_ / "Feedback", *time_);
    std::shared_ptr<QuestionnaireOutbox> questionnaire_ =
        std::make_shared<QuestionnaireOutbox>(sandbox_ / "Feedback", *time_);
    // Built last, because it takes the transport, the clock and both outboxes declared above it.
    std::shared_ptr<RecorderSession> session_ =
        std::make_shared<RecorderSession>(RecorderSession::Parts{
            .api = std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", 8090),
                                               ClientInfo{"3.1.0", 14, "pt-BR", "macos"}, fake_),
            .policy = UrlPolicy{"127.0.0.1"},
            .installId = "6f9619ff-8b86-d011-b42d-00c04fc964ff",
            .language = "pt-BR",
            .notes = notes_,
            .questionnaire = questionnaire_,
            .time = time_,
        });
};

TEST_F(RecorderSessionFeedbackTest, NotesAreSavedOnlyForAVarirodeView) {
    // Nothing has been redeemed yet, so there is no participation to save the notes for.
    EXPECT_EQ(errorOf([&] { session_->saveNotes(ratings, std::nullopt); }),
              APIError("invalid_request"));
    // The first view has another kind and the second has no kind at all; both are refused, and
    // nothing may be left in the outbox.
    for (const std::string& other :
         {view("onboarding"), std::string(R"({"participationId":"p-1","state":"x"})")}) {
        SCOPED_TRACE(other);
        redeem(other);
        EXPECT_EQ(errorOf([&] { session_->saveNotes(ratings, std::nullopt); }),
                  APIError("invalid_request"));
        EXPECT_FALSE(notes_->pending("p-1"));
    }
    redeem();
    // Counted after redeeming, since that sends a request of its own.
    const std::size_t sent = fake_->requests().size();
    const SessionNotes saved = session_->saveNotes(ratings, "fine");
    EXPECT_EQ(session_->pendingNotes(), saved);
    EXPECT_EQ(fake_->requests().size(), sent) << "saving sends nothing";
}

TEST_F(RecorderSessionFeedbackTest, NotesDeliveryAndWhatReachesTheFailurePolicy) {
    EXPECT_EQ(session_->flushNotes(true), Notes::idle);
    // The token expires 500 ms after the fixture's clock, so it is still valid for every row
    // below.
    redeem(view(), 1'767'000'000'500);
    session_->saveNotes(ratings, std::nullopt);

    struct Row {
        int status;
        std::string body;
        Notes result;
        bool keepsToken;
        std::optional<std::string> rejection;
        bool sentFor;
    };
    // A refusal of these notes with session_expired drops them but leaves the token alone. The
    // code_replaced refusal does the reverse: the notes wait for a later try, while the token goes
    // and the rejection is recorded.
    const std::vector<Row> rows = {
        {401, refusal("session_expired"), Notes::dropped, true, std::nullopt, false},
        {409, refusal("code_replaced"), Notes::retryLater, false, "code_replaced", false},
        {200, R"({"success":true,"recorded":true})", Notes::sent, true, std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // Each row starts afresh: an earlier one may have dropped the notes, lost the token or
        // left a rejection, and redeeming again must clear that rejection for the last row to
        // pass.
        redeem(view(), 1'767'000'000'500);
        session_->saveNotes(ratings, std::nullopt);
        fake_->reply(row.status, row.body);
        EXPECT_EQ(session_->flushNotes(true), row.result);
        EXPECT_EQ(lastPath(), "ratings");
        EXPECT_EQ(session_->state().hasToken, row.keepsToken);
        EXPECT_EQ(session_->state().rejection, row.rejection);
        EXPECT_EQ(session_->notesSent("p-1"), row.sentFor);
    }

    // Past the token's expiry: nothing is sent, the notes stay, the token goes.
    redeem(view(), 1'767'000'000'500);
    session_->saveNotes(ratings, "again");
    // One millisecond past the expiry of 1767000000500.
    time_->unix = 1'767'000'000'501;
    const std::size_t sent = fake_->requests().size();
    EXPECT_EQ(session_->flushNotes(true), Notes::idle);
    EXPECT_EQ(fake_->requests().size(), sent);
    EXPECT_TRUE(session_->pendingNotes());
    EXPECT_FALSE(session_->state().hasToken);
}

TEST_F(RecorderSessionFeedbackTest, QuestionnaireEditorFetchesSavesAndSubmits) {
    EXPECT_FALSE(session_->questionnaireEditor(false)) << "no view";
    // With no participation there is nothing to deliver, so this is idle rather than an error.
    EXPECT_EQ(session_->flushQuestionnaire(false), D{D::Idle{}});
    redeem();

    // Version 3 matches the version in the default view; an older one would be refused as
    // outdated.
    fake_->reply(200, form(3));
    const std::optional<Editor> editor = session_->questionnaireEditor(false);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->form.formVersion, 3);
    EXPECT_EQ(editor->status, Editor::Status{Editor::Editing{}});
    // The session was built with "pt-BR". The second check is needed because "lang=pt" is also the
    // beginning of "lang=pt-BR".
    EXPECT_NE(lastURL().find("lang=pt"), std::string::npos)
        << "the editor asks in the normalised language";
    EXPECT_EQ(lastURL().find("lang=pt-BR"), std::string::npos);

    // The stored draft is shown again without a request.
    session_->saveQuestionnaireDraft({{"r", "4"}});
    const std::size_t sent = fake_->requests().size();
    // Only the draft can supply this answer, as no reply is scripted for the call.
    EXPECT_EQ(session_->questionnaireEditor(false)->raw, (QuestionnaireRawAnswers{{"r", "4"}}));
    EXPECT_EQ(fake_->requests().size(), sent);

    // A required answer missing: refused, nothing queued.
    EXPECT_EQ(errorOf([&] { session_->submitQuestionnaire({}); }).code, "invalid_request");
    EXPECT_FALSE(session_->questionnairePending(true));

    // A network failure leaves the answers queued; the next delivery completes them.
    fake_->replyWith([](const HttpRequest&) -> HttpResponse { throw URLError(-1004); });
    // The exception from the transport does not reach the caller; it becomes a result that asks
    // for a later try.
    EXPECT_EQ(session_->submitQuestionnaire({{"r", "4"}}), D{D::RetryLater{}});
    EXPECT_TRUE(session_->questionnairePending(false));
    // Queued answers already count as answered on this side, before the server has confirmed them.
    EXPECT_TRUE(session_->questionnaireAnsweredLocally());
    EXPECT_EQ(session_->questionnaireEditor(false)->status, Editor::Status{Editor::Queued{}});
    fake_->reply(200, recorded);
    EXPECT_EQ(session_->flushQuestionnaire(true), D{D::Completed{}});
    EXPECT_EQ(lastPath(), "questionnaire-answers");
    // The view still says the form is unanswered, so the session must go by its own completed
    // record: version 3 was answered, and the view asks for version 3.
    EXPECT_FALSE(session_->questionnaireEditor(false)) << "answered for the view's form version";
}

TEST_F(RecorderSessionFeedbackTest, QuestionnaireRefusalsAndTheSessionsPolicy) {
    redeem();
    fake_->reply(200, form(3));
    // Fetches the form first, since submitting passes only raw answers and needs a form to check
    // them against.
    session_->questionnaireEditor(false);

    fake_->reply(400, refusal("invalid_request"));
    // A 400 concerns these answers alone, so the participation stays open and the token is kept.
    EXPECT_TRUE(session_->submitQuestionnaire({{"r", "4"}}).is<D::Invalid>());
    EXPECT_FALSE(session_->state().closure);
    EXPECT_TRUE(session_->state().hasToken);

    // The earlier answers were found invalid; saving a changed draft makes the questionnaire ready
    // to be submitted again.
    session_->saveQuestionnaireDraft({{"r", "5"}});
    fake_->reply(410, refusal("participation_closed"));
    // A closed participation drops the answers and reaches the session's policy, which records the
    // closure but keeps the token.
    EXPECT_TRUE(session_->submitQuestionnaire({{"r", "5"}}).is<D::Dropped>());
    EXPECT_EQ(session_->state().closure, "participation_closed");
    EXPECT_TRUE(session_->state().hasToken);
}

TEST_F(RecorderSessionFeedbackTest, TheEditorsFetchRefusals) {
    // The view asks for version 4 while the server still returns version 3, so the fetched form is
    // too old to use.
    redeem(view("varirode", 4));
    fake_->reply(200, form(3));
    EXPECT_EQ(errorOf([&] { session_->questionnaireEditor(false); }),
              APIError("questionnaire_outdated"));
    EXPECT_FALSE(questionnaire_->record("p-1")) << "an older form saves nothing";

    fake_->reply(401, refusal("code_replaced"));
    EXPECT_EQ(errorOf([&] { session_->questionnaireEditor(false); }).code, "code_replaced");
    EXPECT_EQ(session_->state().rejection, "code_replaced");

    // The refusal above cost the session its standing, so it has to redeem again before the next
    // case.
    redeem(view("varirode", 4));
    fake_->reply(401, refusal("unauthorised"));
    // The server's code is unauthorised, but the caller sees session_expired with status 401.
    EXPECT_EQ(errorOf([&] { session_->questionnaireEditor(false); }),
              APIError("session_expired", 401));
    EXPECT_FALSE(session_->state().hasToken);
    // No further reply is scripted: without a token the editor must give the same error again.
    EXPECT_EQ(errorOf([&] { session_->questionnaireEditor(false); }),
              APIError("session_expired", 401));
}

}  // namespace
}  // namespace tolvane
