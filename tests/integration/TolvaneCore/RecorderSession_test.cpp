// The recorder session against the loopback platform over real sockets:
// resets that a new participation, a new recording context or a withdrawal
// call for; the exclusive slot while a request is held by the server; late
// and stale answers; the token's life in memory only.

#include "TolvaneCore/Session/RecorderSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/RecordingDelegate.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::errorOf;

// Two codes that lead to two participations with different contexts, so a test can move the
// session from one to the other. SetUp posts this again before each test, which undoes the views
// changed by the test before.
const char* scenario = R"({
  "codes": {"K7M2QX": "p-open", "SECND2": "p-second"},
  "participations": {
    "p-open": {"view": {"codeName": "Heron", "recordingContextId": "ctx-open-1"}},
    "p-second": {"view": {"codeName": "Wren", "recordingContextId": "ctx-second-1"}}
  }
})";
// Serves as the clip in the recording events and also as the install id given to the session.
const std::string clipId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// The tests check whether notes are pending, delivered or refused, never these values, so one set
// serves throughout.
const std::map<std::string, std::int64_t> ratings = {
    {"game_score", 7}, {"recommend", 8}, {"fun", 3},         {"understand", 3},
    {"visual", 3},     {"pace", 3},      {"keep_playing", 3}};

// One platform process is shared by the suite, while the session, sandbox and notes are new for
// each test. What a test changes on the server stays there until SetUp resets it, so a new kind of
// server state needs its own reset.
class RecorderSessionPlatform : public ::testing::Test {
protected:
    // GoogleTest runs this before it builds the first fixture, which matters because the members
    // below ask server_ for its port while they are being built.
    static void SetUpTestSuite() { server_ = std::make_unique<test::LocalPlatformProcess>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // The scenario is loaded first and the request log cleared afterwards, so the counts in a
        // test hold only its own traffic. Faults are cleared because a test may end before using
        // up the ones it added.
        control("/_control/scenario", scenario);
        server_->clearFaults();
        server_->clearRequests();
        session_->setDelegate(delegate_);
    }
    // Runs even when an ASSERT ended the test early, so a hold does not stay behind on the shared
    // server for the next test.
    void TearDown() override { server_->releaseAll(); }

    // Talks to the platform over a connection of its own, so the session under test learns nothing
    // of the change until it makes a request itself.
    static JSONValue control(const std::string& path, const std::string& body) {
        HttpRequest request;
        request.method = "POST";
        request.url = server_->baseURL() + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        request.totalTimeout = std::chrono::seconds(10);
        const HttpResponse reply = HttpSession::make()->perform(request);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        return JSONValue::parse(reply.body);
    }
    // Takes the bare JSON members without braces and splices them in: the members
    // "state":"withdrawn" become the body
    // {"participationId":"p-open","view":{"state":"withdrawn"}}. Nothing is escaped, so callers
    // must pass valid JSON text.
    static void changeView(const std::string& participation, const std::string& members) {
        control("/_control/session/participation",
                R"({"participationId":")" + participation + R"(","view":{)" + members + "}}");
    }
    // Holds the next request to an endpoint; returns the hold's id.
    static std::int64_t hold(const std::string& endpoint) {
        return server_->hold("/api/app/v1/" + endpoint);
    }

    // Counts from the last clearRequests, which is the one in SetUp unless a test calls it again.
    std::size_t eventsLogged() const { return server_->requestsTo("/api/app/v1/events").size(); }

    static inline std::unique_ptr<test::LocalPlatformProcess> server_;
    test::Sandbox sandbox_;
    std::shared_ptr<const TimeSource> time_ = std::make_shared<SystemTimeSource>();
    std::shared_ptr<const APIClient> api_ =
        std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", server_->port()),
                                    ClientInfo{"3.1.0", 14, "en", "macos"});
    // Stored inside the sandbox, so the token test's search of the sandbox covers the notes as
    // well.
    std::shared_ptr<SessionNotesOutbox> notes_ =
        std::make_shared<SessionNotesOutbox>(sandbox_ / "feedback", *time_);
    std::shared_ptr<test::RecordingDelegate> delegate_ =
        std::make_shared<test::RecordingDelegate>();
    // The session and the fixture share notes_, so a test can see directly what the session saved
    // or discarded. No worker, clip store or sleeper is supplied here.
    std::unique_ptr<RecorderSession> session_ =
        std::make_unique<RecorderSession>(RecorderSession::Parts{
            .api = api_,
            .policy = UrlPolicy{"127.0.0.1", {}, server_->port(), "127.0.0.1"},
            .installId = clipId,
            .language = "en",
            .notes = notes_,
            .time = time_,
        });
};

// One session goes through each kind of change in turn: same context, new context, withdrawal,
// other participation. Each step builds on the state the step before left, so the order matters.
TEST_F(RecorderSessionPlatform, RedeemRefreshAndTheResetsOfEachChange) {
    // Small letters and a hyphen must still find the scenario's code "K7M2QX".
    EXPECT_EQ(session_->redeem("k7m-2qx").recordingContextId, "ctx-open-1");
    session_->saveNotes(ratings, std::nullopt);

    // Same participation, same context: the attempt lives on.
    session_->bindRecording(std::nullopt);
    session_->refresh();
    session_->recordingStarted(clipId, std::nullopt);
    EXPECT_EQ(eventsLogged(), 1u);
    EXPECT_TRUE(notes_->pending("p-open"));

    // A new recording context ends the attempt and discards the unsent notes of the old context.
    session_->bindRecording(std::nullopt);
    // Changes only the server. The session keeps its old attempt until the refresh on the next
    // line brings in the new context.
    changeView("p-open", R"("recordingContextId":"ctx-open-2")");
    EXPECT_EQ(session_->refresh().recordingContextId, "ctx-open-2");
    session_->recordingStarted(clipId, std::nullopt);
    // The count is still 1 from the first start event: the second recordingStarted finds no
    // attempt and sends nothing.
    EXPECT_EQ(eventsLogged(), 1u) << "no attempt survives a context change";
    EXPECT_FALSE(notes_->pending("p-open"));

    // A withdrawal closes the scope and keeps the token.
    session_->saveNotes(ratings, std::nullopt);
    // New notes were saved just before this, because the context change had discarded the earlier
    // ones. Without them the later check that nothing is pending would prove nothing about the
    // withdrawal.
    changeView("p-open", R"("state":"withdrawn")");
    session_->refresh();
    EXPECT_EQ(session_->state().closure, "participation_closed");
    EXPECT_TRUE(session_->state().hasToken);
    EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
              APIError("participation_closed", 409));
    EXPECT_FALSE(notes_->pending("p-open"));

    // Another participation: closure cleared, the other participation's notes kept.
    session_->saveNotes(ratings, std::nullopt);
    changeView("p-open", R"("state":"consented")");
    EXPECT_EQ(session_->redeem("SECND2").participationId, "p-second");
    // A copy taken once, so the closure and the view checked below belong to the same moment.
    const RecorderSessionState state = session_->state();
    EXPECT_FALSE(state.closure);
    EXPECT_EQ(state.view->recordingContextId, "ctx-second-1");
    EXPECT_EQ(session_->bindRecording(std::nullopt),
              (RecordingBinding{"p-second", "ctx-second-1", false}));

    const auto refreshes = server_->requestsTo("/api/app/v1/enrollment");
    ASSERT_FALSE(refreshes.empty());
    // A missing header becomes the empty string, for which rfind gives npos and not 0, so it fails
    // the check as well.
    EXPECT_EQ(refreshes.front().header("Authorization").value_or("").rfind("Bearer ", 0), 0u);
}

TEST_F(RecorderSessionPlatform,
       WhileTheServerHoldsARefreshOtherExclusiveCallsAreRefusedAndEventsRun) {
    session_->redeem("K7M2QX");
    // Must be placed before the refresh starts. It keeps the exclusive slot occupied for as long
    // as the test needs.
    const std::int64_t held = hold("enrollment");
    // launch::async forces a thread of its own; a deferred call would not run until get() and the
    // hold would never be reached.
    auto refresh = std::async(std::launch::async, [&] { return session_->refresh(); });
    ASSERT_TRUE(server_->waitUntilHeld(held)) << "the held request never arrived";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { session_->redeem("SECND2"); }), APIError("operation_in_progress"));
    EXPECT_EQ(errorOf([&] { session_->refresh(); }), APIError("operation_in_progress"));
    EXPECT_EQ(errorOf([&] { session_->confirmInstalled(false); }),
              APIError("operation_in_progress"));
    // The release comes only further down on this same thread, so a call that queued for the slot
    // could not return in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "refused, not queued";

    // Binding and recording events take no slot. Recording can therefore begin and end while
    // another call is still waiting for the server.
    const RecordingBinding binding = session_->bindRecording(std::nullopt);
    session_->recordingStarted(clipId, binding);
    session_->recordingStopped(true, clipId);
    const auto events = server_->requestsTo("/api/app/v1/events");
    ASSERT_EQ(events.size(), 2u) << "both events reached the platform while the refresh was held";
    EXPECT_EQ(JSONValue::parse(events[0].body)["kind"], JSONValue("recording_started"));
    EXPECT_EQ(JSONValue::parse(events[1].body)["kind"], JSONValue("recording_stopped"));
    // Only the redeem at the top of the test arrived. The refused one for "SECND2" was turned away
    // before it reached the network.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/redeem").size(), 1u);

    server_->release(held);
    // get() also rethrows whatever the refresh threw, so this shows that the refused calls did not
    // disturb it.
    EXPECT_EQ(refresh.get().participationId, "p-open");
    EXPECT_FALSE(session_->state().operation);
}

TEST_F(RecorderSessionPlatform, BindingAndEventsRunWhileASendIsHeld) {
    session_->redeem("K7M2QX");
    const std::int64_t held = hold("enrollment");  // the send's first request
    auto send = std::async(std::launch::async, [&] {
        // How the send ends does not matter here, only what can run during it. Swallowing the
        // exception keeps send.get() below from rethrowing it.
        try {
            session_->send(std::nullopt);
        } catch (...) {
        }
    });
    ASSERT_TRUE(server_->waitUntilHeld(held)) << "the held request never arrived";
    EXPECT_EQ(session_->state().operation, RecorderOperation::sending);
    EXPECT_EQ(errorOf([&] { session_->refresh(); }), APIError("operation_in_progress"));

    const RecordingBinding binding = session_->bindRecording(std::nullopt);
    session_->recordingStarted(clipId, binding);
    session_->recordingStopped(false, clipId);
    EXPECT_EQ(eventsLogged(), 2u);
    // The two events leave the operation as it was: the slot still belongs to the send.
    EXPECT_EQ(session_->state().operation, RecorderOperation::sending);

    server_->release(held);
    send.get();
    // The slot is free again whether the send succeeded or threw.
    EXPECT_FALSE(session_->state().operation);
}

// Tests that a refusal counts only against the token its request carried. The first refusal
// arrives after a new redeem has replaced that token and must be ignored; the second hits the
// token in use and ends the session.
TEST_F(RecorderSessionPlatform, AFailureOfAStaleBearerLeavesTheCurrentTokenAlone) {
    session_->redeem("K7M2QX");
    session_->saveNotes(ratings, std::nullopt);
    server_->addFault(
        R"({"path":"/api/app/v1/ratings","status":409,"body":{"success":false,"code":"code_replaced"}})");
    // The hold makes room for the new redeem between sending the notes and receiving the refusal.
    const std::int64_t held = hold("ratings");
    auto flush = std::async(std::launch::async, [&] { return session_->flushNotes(true); });
    ASSERT_TRUE(server_->waitUntilHeld(held)) << "the held request never arrived";
    // Notes take no slot: a new redeem goes through while they are on the way.
    session_->redeem("K7M2QX");
    server_->release(held);
    // The notes are kept for another try, which is what gives the second flush below something to
    // send.
    EXPECT_EQ(flush.get(), SessionNotesOutbox::DeliveryResult::retryLater);
    EXPECT_TRUE(session_->state().hasToken);
    EXPECT_FALSE(session_->state().rejection);
    EXPECT_NO_THROW(session_->refresh());

    const auto ratingsSent = server_->requestsTo("/api/app/v1/ratings");
    const auto enrollments = server_->requestsTo("/api/app/v1/enrollment");
    ASSERT_EQ(ratingsSent.size(), 1u);
    // The last enrollment request comes from the refresh above and carries the current token, so
    // it is the one to compare with.
    EXPECT_NE(ratingsSent[0].header("Authorization"), enrollments.back().header("Authorization"))
        << "the refused request carried the old token";

    // The same refusal for the current token rejects the session.
    server_->addFault(
        R"({"path":"/api/app/v1/ratings","status":409,"body":{"success":false,"code":"code_replaced"}})");
    session_->flushNotes(true);
    // Unlike a closure, a rejection takes the token away. The code stays readable in the state and
    // the HTTP status through refusal().
    EXPECT_FALSE(session_->state().hasToken);
    EXPECT_EQ(session_->state().rejection, "code_replaced");
    EXPECT_EQ(session_->refusal()->httpStatus, 409);
}

TEST_F(RecorderSessionPlatform, SessionExpiredDropsTheToken) {
    session_->redeem("K7M2QX");
    // Only the server forgets the session. The client finds out from the answer to its next
    // request.
    control("/_control/session/expire", "{}");
    EXPECT_EQ(errorOf([&] { session_->refresh(); }).code, "session_expired");
    EXPECT_FALSE(session_->state().hasToken);
    const auto states = delegate_->states();
    ASSERT_FALSE(states.empty());
    EXPECT_FALSE(states.back().hasToken);
    // The last state told to the delegate must show both the lost token and the freed slot, or a
    // screen that follows these reports would stay busy.
    EXPECT_FALSE(states.back().operation);
}

TEST_F(RecorderSessionPlatform, ARefusalAtTheStartEventRefusesTheRecordingOnce) {
    session_->redeem("K7M2QX");
    const RecordingBinding binding = session_->bindRecording(std::nullopt);
    // Closed after binding, so the attempt already exists and the first news of the closure is the
    // answer to the start event.
    control("/_control/session/participation", R"({"participationId":"p-open","closed":true})");
    int refusals = 0;
    // This call sends the event and gets the refusal. The two starts and the stop after it find
    // the attempt ended, so they send nothing and call nothing, with or without an explicit
    // binding.
    session_->recordingStarted(clipId, std::nullopt, [&] { ++refusals; });
    session_->recordingStarted(clipId, std::nullopt, [&] { ++refusals; });
    session_->recordingStarted(clipId, binding, [&] { ++refusals; });
    session_->recordingStopped(true, std::nullopt);
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(eventsLogged(), 1u) << "one start event, no stop event";
    EXPECT_EQ(delegate_->stops(), std::vector<std::string>{"participation_closed"});
    EXPECT_EQ(session_->state().closure, "participation_closed");
    // A closed participation leaves the session signed in; only recording under it is refused.
    EXPECT_TRUE(session_->state().hasToken);
    EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
              APIError("participation_closed", 409));
}

TEST_F(RecorderSessionPlatform, LateAnswersForAnOldContextLeaveTheSessionConsistent) {
    const std::string revision = R"("checkboxesRevision":"r2")";
    session_->redeem("K7M2QX");
    // Kept from before the change, so it stands for the consent texts the person actually saw.
    const std::string key = session_->state().view->consentContextKey();

    // The consent is held; the texts change before it is answered.
    const std::int64_t held = hold("consent");
    // Returns the error as a value, so the refusal can be checked on the test's own thread.
    auto consent = std::async(std::launch::async, [&] {
        return errorOf([&] {
            session_->confirmConsent(key, {"record_screen", "record_microphone"});
        });
    });
    ASSERT_TRUE(server_->waitUntilHeld(held)) << "the held request never arrived";
    changeView("p-open", revision);
    server_->release(held);
    EXPECT_EQ(consent.get().code, "consent_outdated");
    // The session re-read the view: the new revision is what it shows now.
    EXPECT_EQ(session_->state().view->checkboxesRevision, "r2");
    // The old key stays refused even though the session now holds the new view: a consent given to
    // the old texts cannot count for the new ones.
    EXPECT_EQ(errorOf([&] {
                  session_->confirmConsent(key, {"record_screen", "record_microphone"});
              }),
              APIError("consent_outdated", 409));
    // The key is read again from the refreshed view, and with it the same two permissions are
    // accepted.
    EXPECT_NO_THROW(session_->confirmConsent(session_->state().view->consentContextKey(),
                                             {"record_screen", "record_microphone"}));

    // A start event held while the context moves on is refused as
    // "recording_context_changed": not a closure, the recording goes on.
    session_->bindRecording(std::nullopt);
    const std::int64_t heldEvent = hold("events");
    int refusals = 0;
    // Runs on its own thread because the call is expected to block until the held event is
    // answered.
    std::thread start(
        [&] { session_->recordingStarted(clipId, std::nullopt, [&] { ++refusals; }); });
    ASSERT_TRUE(server_->waitUntilHeld(heldEvent)) << "the held request never arrived";
    changeView("p-open", R"("recordingContextId":"ctx-open-9")");
    server_->release(heldEvent);
    start.join();
    // Read after the join, so the plain int needs no lock. Zero means the callback that would stop
    // the recording was not run.
    EXPECT_EQ(refusals, 0);
    EXPECT_FALSE(session_->state().closure);
    EXPECT_EQ(session_->refresh().recordingContextId, "ctx-open-9");
}

// A damaged answer must change nothing. The session may take over a view only after it has parsed
// completely, or the attempt and the notes would be reset on the strength of bad data.
TEST_F(RecorderSessionPlatform, AViewThatFailsToParseLosesNoRecordingAndNoNotes) {
    session_->redeem("K7M2QX");
    session_->saveNotes(ratings, std::nullopt);
    session_->bindRecording(std::nullopt);
    const RecorderSessionState before = session_->state();
    // Status and success flag are fine, but the participation id is a single space. The answer
    // therefore passes as a reply and fails only as a view.
    server_->addFault(
        R"({"path":"/api/app/v1/enrollment","status":200,"body":{"success":true,"enrollment":{"participationId":" "}}})");
    EXPECT_EQ(errorOf([&] { session_->refresh(); }).code, "invalid_response");
    // Compares the complete state, so a half-applied view or an operation left set would show
    // here.
    EXPECT_EQ(session_->state(), before);
    EXPECT_TRUE(notes_->pending("p-open"));
    session_->recordingStarted(clipId, std::nullopt);
    EXPECT_EQ(eventsLogged(), 1u) << "the recording attempt survived";
    EXPECT_NO_THROW(session_->refresh()) << "the token still works";
}

// First makes the session use its token for notes and a refresh, then looks for the token in the
// files it may have written and in the text form of a stored token.
TEST_F(RecorderSessionPlatform, TheTokenIsNeverWrittenToDiskNorPrinted) {
    session_->redeem("K7M2QX");
    session_->saveNotes(ratings, std::nullopt);
    session_->flushNotes(true);
    session_->refresh();
    // The platform's log is the source of the token, since the session's state only tells whether
    // there is one.
    const auto redeems = server_->requestsTo("/api/app/v1/enrollment");
    const std::string bearer = redeems.back().header("Authorization").value_or("");
    // "Bearer " is 7 characters long, so more than 7 means the token is not empty. An empty string
    // would be found in every file and make the search below meaningless.
    ASSERT_GT(bearer.size(), 7u);
    const std::string token = bearer.substr(7);

    // Searches the content of each regular file at any depth, including the notes saved above.
    // Directories are passed over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(test::Sandbox::read(entry.path()).find(token), std::string::npos) << entry.path();
    }
    const StoredSessionToken stored{"p-open", token, 5, "http://127.0.0.1:1"};
    std::ostringstream printed;
    printed << stored;
    EXPECT_EQ(printed.str(), "StoredSessionToken(participationId: p-open)");
    // GoogleTest prints values this way in its failure messages, so a failed comparison must not
    // reveal the token either.
    EXPECT_EQ(::testing::PrintToString(stored).find(token), std::string::npos);
}

}  // namespace
}  // namespace tolvane
