// The recorder session against a scripted transport: the exclusive slot, the
// failure policy, the token's local expiry, view adoption, consent, install
// confirmation, recording binding and events, restoration through a vault.
// Wire traffic against a real server is in
// tests/integration/TolvaneCore/RecorderSession_test.cpp.

#include "TolvaneCore/Session/RecorderSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneCore/Enrollment/EnrollmentStore.hpp"
#include "TolvaneCore/Enrollment/RedeemResult.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/MemoryVault.hpp"
#include "tests/support/RecordingDelegate.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::MemoryVault;
using test::RecordingDelegate;

using test::errorOf;

using test::FakeHttpSession;

// Reduces a request to its endpoint name so tests can compare short strings: a URL ending in
// "/api/app/v1/enrollment?x=1" becomes "enrollment". A URL without the marker is kept whole up to
// its query, so an unexpected address shows up in the failed comparison.
std::string pathOf(const HttpRequest& request) {
    const std::string marker = "/api/app/v1/";
    const auto at = request.url.find(marker);
    std::string path =
        at == std::string::npos ? request.url : request.url.substr(at + marker.size());
    return path.substr(0, path.find('?'));
}

// A view object; `extra` members (a JSON object's inside) are appended.
std::string view(const std::string& participation,
                 const std::optional<std::string>& context = "ctx-1",
                 const std::string& extra = "") {
    // The arguments go into the text unescaped, so they must already be valid inside a JSON
    // string. A context of nullopt leaves the member out altogether instead of writing null.
    std::string text =
        R"({"participationId":")" + participation + R"(","state":"consented","kind":"varirode")";
    if (context) text += R"(,"recordingContextId":")" + *context + "\"";
    // The comma is added here, so callers pass bare members such as "codeName":"Fresh" without a
    // leading one.
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}
std::string enrollmentReply(const std::string& viewJSON) {
    return R"({"success":true,"enrollment":)" + viewJSON + "}";
}
// The default expiry of 0 gives a token that does not run out locally, which keeps tests that move
// no clock independent of time.
std::string redeemReply(const std::string& token, const std::string& viewJSON,
                        std::int64_t expires = 0) {
    return R"({"success":true,"sessionToken":")" + token + R"(","tokenExpiresAtUnixMs":)" +
           std::to_string(expires) + R"(,"enrollment":)" + viewJSON + "}";
}
// Builds the body the platform sends on refusal. With code "test_concluded" and the extra member
// "reason":"other" the result is {"success":false,"code":"test_concluded","reason":"other"};
// without an extra no stray comma is written, so the text stays valid JSON.
std::string errorReply(const std::string& code, const std::string& extra = "") {
    return R"({"success":false,"code":")" + code + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// An in-memory clip store that keeps stop codes and logs adopted views. Each method takes the lock
// because some tests drive the session from two threads. The members are public so a test can
// plant a code or read the log directly.
class StopCodeClips final : public RecorderClipStore {
public:
    std::optional<std::string> sendStopCode(const std::string& participationId,
                                            const std::optional<std::string>& context) override {
        std::lock_guard lock(mutex);
        // The context is part of the key, so a clip without one (nullopt) has an entry of its own
        // and does not find the code stored for "ctx-1".
        const auto it = stops.find({participationId, context});
        return it == stops.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void setSendStop(const std::string& participationId, const std::optional<std::string>& context,
                     const std::optional<std::string>& code) override {
        std::lock_guard lock(mutex);
        // Passing no code leaves an existing entry as it is; this store does not erase on nullopt.
        if (code) stops[{participationId, context}] = *code;
    }
    void observedEnrollment(const EnrollmentView& view) override {
        std::lock_guard lock(mutex);
        // Views are appended in the order they were adopted, so back() is the participation the
        // session reported last.
        observed.push_back(view.participationId);
    }
    std::mutex mutex;
    std::map<std::pair<std::string, std::optional<std::string>>, std::string> stops;
    std::vector<std::string> observed;
};

// A reply that waits until the test lets it go, so the test can act while a
// request is in flight.
class Gate {
public:
    // The gate stays open once opened, so later replies through it return at once. Both waiting
    // sides share one condition variable, which is why every waiter is notified and each checks
    // its own flag.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Blocks until the session's request has reached the transport. After this returns the
    // operation is known to be in flight, with its reply still held back.
    void waitUntilEntered() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a request that entered before this wait began; without it that
        // earlier notification would be lost and the wait would run its full ten seconds.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; }));
    }
    // The returned function captures this gate by pointer, so the gate must outlive the thread
    // making the request. The tests ensure that by calling join() or get() before the gate goes
    // out of scope.
    std::function<HttpResponse(const HttpRequest&)> reply(int status, std::string body) {
        return [this, status, body](const HttpRequest&) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            // Waiting releases the mutex, which lets open() take it. The result is ignored on
            // purpose: after ten seconds the reply goes out anyway, so a test that failed before
            // opening the gate ends instead of hanging.
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
            HttpResponse response;
            response.status = status;
            response.body = body;
            return response;
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Holds one session and everything it is built from. The transport, the clock and the notes outbox
// live as long as the fixture, while make() replaces only the session, its delegate and its clip
// store. The request log therefore keeps growing across calls to make(), and tests that call it
// several times compare counts taken before and after a step.
class RecorderSessionTest : public ::testing::Test {
protected:
    RecorderSessionTest() { make(); }

    // A fresh session with a fresh delegate and clip store.
    void make(std::shared_ptr<SessionTokenVault> withVault = nullptr) {
        // A new delegate starts with no recorded states or stops, so a table row sees only what
        // its own session published.
        delegate_ = std::make_shared<RecordingDelegate>();
        clips_ = std::make_shared<StopCodeClips>();
        session_ = std::make_unique<RecorderSession>(RecorderSession::Parts{
            .api = api_,
            .policy = policy_,
            .installId = installId_,
            .language = "en",
            .clips = clips_,
            .notes = notes_,
            .time = time_,
            .vault = std::move(withVault),
        });
        session_->setDelegate(delegate_);
    }
    void reply(int status, const std::string& body) { fake_->reply(status, body); }
    // Lists the endpoints in the order the requests reached the transport, including one whose
    // reply is still held by a gate.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : fake_->requests()) out.push_back(pathOf(request));
        return out;
    }
    // A session holding token "tok-1" and the view of p-1 in ctx-1.
    void redeemed(const std::string& viewJSON = view("p-1"), std::int64_t expires = 0) {
        // The reply has to be scripted first, because redeem() sends its request and handles the
        // answer before it returns.
        reply(200, redeemReply("tok-1", viewJSON, expires));
        session_->redeem("K7M-2QX");
    }
    // Requires that a request has been sent and that it carried a body; both are dereferenced
    // without a check.
    JSONValue lastBody() const { return JSONValue::parse(*fake_->requests().back().body); }
    // Returns the whole header value, scheme included, such as "Bearer tok-1", or an empty string
    // if the last request had no such header. The token's text is not visible in the session
    // state, so this is how tests tell which token is held.
    std::string lastBearer() const {
        const auto requests = fake_->requests();
        for (const auto& [name, value] : requests.back().headers) {
            if (name == "Authorization") return value;
        }
        return {};
    }

    // Members are initialised in the order they are declared, and later ones use earlier ones: the
    // outbox needs the sandbox path and the clock, and the client needs the fake transport.
    // Reordering them would read members that do not exist yet.
    test::Sandbox sandbox_;
    std::shared_ptr<FakeHttpSession> fake_ = std::make_shared<FakeHttpSession>();
    std::shared_ptr<const APIClient> api_ =
        std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", 8090),
                                    ClientInfo{"3.1.0", 14, "en", "macos"}, fake_);
    UrlPolicy policy_{"127.0.0.1", {}, 8090, "127.0.0.1"};
    std::string installId_ = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // The clock starts at unix 1,000,000 and moves only when a test sets it. The vault test's
    // expiries of 999'999 and 1'000'000 are chosen around this value.
    std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>(1'000'000, 5'000);
    std::shared_ptr<StopCodeClips> clips_ = std::make_shared<StopCodeClips>();
    std::shared_ptr<SessionNotesOutbox> notes_ =
        std::make_shared<SessionNotesOutbox>(sandbox_.path(), *time_);
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    // Declared last so it is destroyed first, while the transport, clock and stores it was given
    // are still there.
    std::unique_ptr<RecorderSession> session_;
};

// A refresh is held at the transport on a second thread while this thread tries the other calls.
// That makes the overlap certain instead of a matter of timing.
TEST_F(RecorderSessionTest, ASecondExclusiveOperationIsRefusedAtOnceWhileBindingAndEventsRun) {
    redeemed();
    Gate gate;
    fake_->replyWith(gate.reply(200, enrollmentReply(view("p-1"))));
    // The explicit launch policy matters: a deferred task would run only at get(), and the wait
    // for the request to enter would time out.
    auto refresh = std::async(std::launch::async, [&] { return session_->refresh(); });
    gate.waitUntilEntered();
    // Taken while the refresh is held, so the publication of its start is already counted and any
    // further one would have to come from a refused call.
    const std::size_t published = delegate_->states().size();
    ASSERT_EQ(session_->state().operation, RecorderOperation::refreshing);

    // The consent key "x" matches no view, yet the expected error is the busy one. The slot is
    // therefore checked before the arguments.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { session_->refresh(); }, [&] { session_->redeem("K7M2QX"); },
             [&] { session_->confirmConsent("x", {}); },
             [&] { session_->confirmInstalled(false); }}) {
        EXPECT_EQ(errorOf(call), APIError(ErrorCode::operationInProgress));
    }
    EXPECT_EQ(delegate_->states().size(), published) << "a refused operation publishes nothing";
    EXPECT_EQ(session_->state().operation, RecorderOperation::refreshing);

    // Not exclusive: these go through while the refresh waits.
    const RecordingBinding binding = session_->bindRecording(std::nullopt);
    EXPECT_EQ(binding, (RecordingBinding{"p-1", "ctx-1", false}));
    session_->recordingStarted("6F9619FF8B86D011B42D00C04FC964FF", std::nullopt);
    session_->recordingStopped(true, std::nullopt);
    // Both events were sent although the enrollment request before them had no answer yet, so they
    // wait neither for the slot nor for the reply.
    EXPECT_EQ(paths(), (std::vector<std::string>{"redeem", "enrollment", "events", "events"}));

    // Must come before get(), which would otherwise sit out the gate's ten-second limit.
    gate.open();
    EXPECT_EQ(refresh.get().participationId, "p-1");
    const auto states = delegate_->states();
    EXPECT_FALSE(states.back().operation);
    EXPECT_TRUE(states.back().hasToken);
}

TEST_F(RecorderSessionTest, FailurePolicyOfARefreshFollowsTheCode) {
    // The expected state after one failed refresh. A rejection goes with a lost token, a closure
    // with a kept one, and a row with neither shows an error that leaves no lasting mark beyond
    // the token itself.
    struct Row {
        int status;
        std::string body;
        bool keepsToken;
        std::optional<std::string> rejection;
        std::optional<std::string> closure;
        bool inReview;
    };
    // session_expired drops the token and names no rejection, while code_replaced and
    // wrong_platform drop it and are remembered. For test_concluded the reason decides:
    // "session_recording_done" becomes the closure itself, and "other" falls back to
    // "participation_closed". For onboarding_done either the submitted status or the in-review
    // reason sets the flag. A server_error changes nothing.
    const std::vector<Row> rows = {
        {401, errorReply("session_expired"), false, std::nullopt, std::nullopt, false},
        {409, errorReply("code_replaced", R"("detail":"x")"), false, "code_replaced", std::nullopt,
         false},
        {403, errorReply("wrong_platform"), false, "wrong_platform", std::nullopt, false},
        {410, errorReply("participation_closed"), true, std::nullopt, "participation_closed",
         false},
        {409, errorReply("test_concluded", R"("reason":"session_recording_done")"), true,
         std::nullopt, "session_recording_done", false},
        {409, errorReply("test_concluded", R"("reason":"other")"), true, std::nullopt,
         "participation_closed", false},
        {409, errorReply("onboarding_done", R"("onboarding":{"status":"submitted"})"), true,
         std::nullopt, "onboarding_done", true},
        {409, errorReply("onboarding_done", R"("reason":"onboarding_in_review")"), true,
         std::nullopt, "onboarding_done", true},
        {409, errorReply("onboarding_done"), true, std::nullopt, "onboarding_done", false},
        {500, errorReply("server_error"), true, std::nullopt, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // Each row needs a new session, since a rejection, a closure or the review flag left by
        // one row would show up in the next.
        make();
        redeemed();
        reply(row.status, row.body);
        const APIError error = errorOf([&] { session_->refresh(); });
        const RecorderSessionState state = session_->state();
        EXPECT_EQ(state.hasToken, row.keepsToken);
        EXPECT_EQ(state.rejection, row.rejection);
        EXPECT_EQ(state.closure, row.closure);
        EXPECT_EQ(state.onboardingInReview, row.inReview);
        EXPECT_FALSE(state.operation);
        if (row.rejection) {
            // After a rejection two errors are in play: refusal() keeps the one the platform sent,
            // with its body, while later calls get a bare session_expired.
            EXPECT_EQ(session_->refusal(), error)
                << "the refusal is the received error, details and all";
            EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
                      APIError("session_expired", 401));
        }
        // Compares the whole state and not just the fields above, so a change made after the last
        // publication would be noticed.
        EXPECT_EQ(delegate_->states().back(), state)
            << "the delegate's last call shows the final state";
    }
}

// The second error carries no review information. It replaces the closure code but must not be
// read as the review having ended.
TEST_F(RecorderSessionTest, ALaterClosureKeepsTheInReviewFlag) {
    redeemed();
    reply(409, errorReply("onboarding_done", R"("reason":"onboarding_in_review")"));
    errorOf([&] { session_->refresh(); });
    reply(410, errorReply("participation_closed"));
    errorOf([&] { session_->refresh(); });
    EXPECT_EQ(session_->state().closure, "participation_closed");
    EXPECT_TRUE(session_->state().onboardingInReview);
}

TEST_F(RecorderSessionTest, TheTokenExpiresLocallyOneMillisecondAfterItsExpiry) {
    redeemed(view("p-1"), 2'000'000);
    // Now equals the expiry exactly. The comparison must be strict: 2'000'000 is accepted and
    // 2'000'001 is not.
    time_->unix = 2'000'000;
    EXPECT_NO_THROW(session_->bindRecording(std::nullopt))
        << "an expiry equal to now is still valid";
    time_->unix = 2'000'001;
    EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
              APIError("session_expired", 401));
    // The token is gone from the state although no server reported it as expired; the clock alone
    // decided.
    EXPECT_FALSE(session_->state().hasToken);
    EXPECT_EQ(errorOf([&] { session_->refresh(); }), APIError("session_expired", 401));
    EXPECT_EQ(paths(), std::vector<std::string>{"redeem"}) << "no request without a token";

    make();
    // Zero and negative expiries mean that there is no local limit, so even a clock set far ahead
    // must not drop this token.
    redeemed(view("p-1"), -5);
    time_->unix = 9'000'000'000;
    EXPECT_NO_THROW(session_->bindRecording(std::nullopt))
        << "an expiry of 0 or less never expires locally";
}

TEST_F(RecorderSessionTest, RedeemRefusalsAndWhatAFailedRedeemLeaves) {
    // The format check runs before the operation begins, so a code of the wrong shape causes
    // neither a request nor a state change. The hyphenated form used by redeemed() passes the same
    // check.
    EXPECT_EQ(errorOf([&] { session_->redeem("ABC"); }), APIError("code_format"));
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_TRUE(delegate_->states().empty());

    struct Row {
        int status;
        std::string code;
        APIError expected;
    };
    // Only invalid_request with status 400 is translated, to a bare server_unsupported without the
    // body. The same code with 422 passes through unchanged, so the translation has to look at
    // status and code together.
    const std::vector<Row> rows = {
        {400, "invalid_request", APIError("server_unsupported", 400)},
        {400, "code_invalid",
         APIError("code_invalid", 400, std::nullopt, JSONValue::parse(errorReply("code_invalid")))},
        {422, "invalid_request",
         APIError("invalid_request", 422, std::nullopt,
                  JSONValue::parse(errorReply("invalid_request")))},
        {401, "session_expired",
         APIError("session_expired", 401, std::nullopt,
                  JSONValue::parse(errorReply("session_expired")))},
        {409, "code_replaced",
         APIError("code_replaced", 409, std::nullopt,
                  JSONValue::parse(errorReply("code_replaced")))},
    };
    // A closure from before must survive every failed redeem.
    redeemed();
    // Produces the closure that each row below must find unchanged.
    reply(410, errorReply("participation_closed"));
    errorOf([&] { session_->refresh(); });
    // The rows share one session on purpose: damage done by one failed redeem would also surface
    // in the rows after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        reply(row.status, errorReply(row.code));
        EXPECT_EQ(errorOf([&] { session_->redeem("K7M2QX"); }), row.expected);
        const RecorderSessionState state = session_->state();
        // session_expired and code_replaced would cost the token on a refresh. On a redeem they
        // concern the attempted code, not the token already held, so the refresh policy must not
        // be applied here.
        EXPECT_TRUE(state.hasToken);
        EXPECT_FALSE(state.rejection);
        EXPECT_EQ(state.closure, "participation_closed");
    }
    reply(200, enrollmentReply(view("p-1")));
    session_->refresh();
    EXPECT_EQ(lastBearer(), "Bearer tok-1") << "the first token is still the one in use";

    // A new redeem of the same participation clears the closure.
    reply(200, redeemReply("tok-2", view("p-1")));
    // Adopting the same view through a refresh keeps a closure, as the adoption test shows, so it
    // is the successful redeem that lifts it here.
    session_->redeem("K7M2QX");
    EXPECT_FALSE(session_->state().closure);
}

TEST_F(RecorderSessionTest, ARedeemWhoseViewDoesNotParseKeepsTheEarlierTokenWithItsView) {
    redeemed();
    const RecorderSessionState before = session_->state();
    // Acceptable to the redeem reply check, refused by the view parser.
    const std::string tooLong(200, 'p');
    reply(200, redeemReply("tok-2", view(tooLong)));
    // Token and view have to be replaced together, so the new view must be parsed before the new
    // token is stored.
    EXPECT_EQ(errorOf([&] { session_->redeem("K7M2QX"); }).code, "invalid_response");
    EXPECT_EQ(session_->state(), before);
    reply(200, enrollmentReply(view("p-1")));
    // hasToken would be true for either token, so equal states do not prove which one was kept.
    // Sending a request and reading its header does.
    session_->refresh();
    EXPECT_EQ(lastBearer(), "Bearer tok-1") << "the old token still goes with the old view";
}

TEST_F(RecorderSessionTest, AdoptionResetsWhatAChangeOfViewCallsFor) {
    // One change from the view of p-1 in ctx-1 to a new view, with what must be left of the notes,
    // the bound attempt and the closure.
    struct Row {
        const char* name;
        std::optional<std::string> participation;  // the new view's; nothing: no previous view
        std::optional<std::string> context;
        bool withdrawn;
        bool notesDiscarded;
        bool attemptCleared;
        std::optional<std::string> closureAfter;  // the earlier closure is "session_recording_done"
    };
    // Any change of participation or context clears the attempt and the old closure, and a
    // withdrawal clears the attempt and sets "participation_closed". Notes belong to a
    // participation: p-1's are discarded when p-1 changes context or withdraws, but stay when the
    // new view is for p-2.
    const std::vector<Row> rows = {
        {"same", "p-1", "ctx-1", false, false, false, "session_recording_done"},
        {"same, withdrawn", "p-1", "ctx-1", true, true, true, "participation_closed"},
        {"new context", "p-1", "ctx-2", false, true, true, std::nullopt},
        {"new context, withdrawn", "p-1", "ctx-2", true, true, true, "participation_closed"},
        {"no context", "p-1", std::nullopt, false, true, true, std::nullopt},
        {"other participation", "p-2", "ctx-1", false, false, true, std::nullopt},
        {"other participation, withdrawn", "p-2", "ctx-1", true, false, true,
         "participation_closed"},
    };
    const std::map<std::string, std::int64_t> ratings = {
        {"game_score", 7}, {"recommend", 8}, {"fun", 3},         {"understand", 3},
        {"visual", 3},     {"pace", 3},      {"keep_playing", 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        redeemed();
        // A failed save is reported with its code and ends the test, since the checks on pending
        // notes below would mean nothing without saved notes.
        try {
            session_->saveNotes(ratings, "good");
        } catch (const APIError& error) {
            FAIL() << "notes not saved: " << error.code;
        }
        // Notes and attempt are set up before the closure arrives, because a closed session can
        // refuse a binding.
        session_->bindRecording(std::nullopt);
        reply(410, errorReply("session_recording_done"));
        errorOf([&] { session_->refresh(); });
        const std::string state = row.withdrawn ? "withdrawn" : "consented";
        // Written out here because view() fixes the state as "consented" and the withdrawn rows
        // need another one.
        std::string next = R"({"participationId":")" + *row.participation + R"(","state":")" +
                           state + R"(","kind":"varirode")" +
                           (row.context ? R"(,"recordingContextId":")" + *row.context + "\"" : "") +
                           "}";
        reply(200, enrollmentReply(next));
        session_->refresh();
        const RecorderSessionState after = session_->state();
        EXPECT_EQ(after.closure, row.closureAfter);
        EXPECT_EQ(after.view->participationId, *row.participation);
        EXPECT_TRUE(after.hasToken) << "a withdrawal keeps the token";
        // Asks for p-1 even when the new view is for p-2, since the question is what became of the
        // earlier participation's notes.
        EXPECT_EQ(notes_->pending("p-1").has_value(), !row.notesDiscarded);
        // A cleared attempt sends no start event.
        const std::size_t before = fake_->requests().size();
        // Uses the start call as a probe, as the attempt itself is not visible from outside. Only
        // the first row still sends a request, even though its closure is still set.
        session_->recordingStarted("6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt);
        EXPECT_EQ(fake_->requests().size() == before, row.attemptCleared);
        EXPECT_EQ(clips_->observed.back(), *row.participation);
        // The outbox outlives make(), and the p-2 rows leave p-1's notes pending. Without this
        // they would carry over into the next row.
        notes_->discard("p-1");
    }
}

TEST_F(RecorderSessionTest, AViewThatDoesNotParseChangesNothing) {
    redeemed();
    // Binds an attempt so that the end of the test can show it was not cleared, which a state
    // comparison would not reveal.
    session_->bindRecording(std::nullopt);
    const RecorderSessionState before = session_->state();
    const std::size_t published = delegate_->states().size();
    // An empty participation id makes the view unusable. The reply as a whole succeeds, so the
    // refusal comes from parsing the view and must happen before anything is adopted.
    reply(200, enrollmentReply(R"({"participationId":""})"));
    EXPECT_EQ(errorOf([&] { session_->refresh(); }).code, "invalid_response");
    EXPECT_EQ(session_->state(), before);
    EXPECT_EQ(delegate_->states().size(), published + 2) << "only the operation's start and end";
    session_->recordingStarted("6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt);
    EXPECT_EQ(paths().back(), "events") << "the attempt survived";
}

TEST_F(RecorderSessionTest, ConsentChecksBeforeSendingAndRereadsAnOutdatedView) {
    // The boxes are listed b before a, so the order in the view differs from the alphabetical
    // order of the ids passed in. Otherwise the order check below could pass by accident.
    const std::string boxes =
        R"("checkboxesRevision":"r1","checkboxes":[{"id":"b","text":"B"},{"id":"a","text":"A"}],)"
        R"("documents":[{"kind":"terms","version":"1","bodyHash":"h1","title":"T"}])";
    redeemed(view("p-1", "ctx-1", boxes));
    // The key stands for the consent text the user was shown. Passing it back lets the session
    // notice that the view has changed since.
    const std::string key = session_->state().view->consentContextKey();
    const std::size_t sent = fake_->requests().size();

    // Two local refusals: a key that is not the current view's, then a current key with a required
    // box missing. The request count below proves that neither reached the platform.
    EXPECT_EQ(errorOf([&] {
                  session_->confirmConsent("stale", {"a", "b"});
              }),
              APIError("consent_outdated", 409));
    EXPECT_EQ(errorOf([&] { session_->confirmConsent(key, {"a"}); }),
              APIError("consent_incomplete"));
    EXPECT_EQ(fake_->requests().size(), sent);

    // The reply repeats the same boxes and revision, so the key stays valid and can be used again
    // further down.
    reply(200, enrollmentReply(view("p-1", "ctx-1", boxes)));
    // An id the view does not list is dropped without an error; only the view's own boxes are
    // sent.
    session_->confirmConsent(key, {"a", "b", "unknown"});
    const JSONValue body = lastBody();
    EXPECT_EQ(body["checkboxes"], JSONValue::parse(R"(["b","a"])"))
        << "the view's ids in view order";
    EXPECT_EQ(body["checkboxesRevision"], JSONValue("r1"));
    // The title is for display and is not sent back; kind, version and hash identify the document
    // that was agreed to.
    EXPECT_EQ(body["documents"],
              JSONValue::parse(R"([{"bodyHash":"h1","kind":"terms","version":"1"}])"));

    // The platform calls it outdated; the re-read fails; the platform's error comes back whole.
    reply(409, errorReply("consent_outdated", R"("hint":"reload")"));
    // Replies are consumed in order: the 409 answers the consent and this 500 answers the re-read
    // that follows it.
    reply(500, errorReply("server_error"));
    const APIError refused = errorOf([&] { session_->confirmConsent(key, {"a", "b"}); });
    // The caller must learn why the consent failed, so the 500 from the re-read does not replace
    // the 409, and the hint in the platform's body is kept.
    EXPECT_EQ(refused,
              APIError("consent_outdated", 409, std::nullopt,
                       JSONValue::parse(errorReply("consent_outdated", R"("hint":"reload")"))));
    EXPECT_EQ(paths().back(), "enrollment");
    // The same key is now refused locally, before the displayed-context test.
    const std::size_t afterRefusal = fake_->requests().size();
    EXPECT_EQ(errorOf([&] {
                  session_->confirmConsent("stale", {"a", "b"});
              }),
              APIError("consent_outdated", 409));
    // The expected error has no body, unlike the one the platform sent for this key, so it comes
    // from the session's own memory of the refusal.
    EXPECT_EQ(errorOf([&] {
                  session_->confirmConsent(key, {"a", "b"});
              }),
              APIError("consent_outdated", 409));
    EXPECT_EQ(fake_->requests().size(), afterRefusal);

    // A new revision lifts it.
    const std::string boxes2 = std::string(boxes).replace(boxes.find("r1"), 2, "r2");
    // The boxes and the document are the same as before; only the revision moved from r1 to r2.
    // That is enough to give the view a new key, and the remembered refusal no longer applies.
    reply(200, enrollmentReply(view("p-1", "ctx-1", boxes2)));
    session_->refresh();
    // Answers the consent itself; the reply before it was used up by the refresh.
    reply(200, enrollmentReply(view("p-1", "ctx-1", boxes2)));
    EXPECT_NO_THROW(
        session_->confirmConsent(session_->state().view->consentContextKey(), {"a", "b"}));
}

// Without a revision the re-read view yields the same key as the refused one. Remembering that key
// would block every later attempt on an unchanged view.
TEST_F(RecorderSessionTest, AViewWithoutRevisionNeverRemembersARefusedKey) {
    redeemed();
    const std::string key = session_->state().view->consentContextKey();
    reply(409, errorReply("consent_outdated"));
    // The re-read succeeds with an identical view, so nothing but the rule on missing revisions
    // can let the second attempt through.
    reply(200, enrollmentReply(view("p-1")));
    errorOf([&] { session_->confirmConsent(key, {}); });
    reply(200, enrollmentReply(view("p-1")));
    session_->confirmConsent(key, {});
    // A view without boxes sends an empty list, while a missing revision is not sent at all.
    EXPECT_EQ(lastBody()["checkboxes"], JSONValue::parse("[]"));
    EXPECT_FALSE(lastBody()["checkboxesRevision"]);
}

TEST_F(RecorderSessionTest, InstallConfirmation) {
    // Passing true asks for a re-read before confirming. The missing token is noticed first, and
    // the slot has to be released again on that path.
    EXPECT_EQ(errorOf([&] { session_->confirmInstalled(true); }), APIError("session_expired", 401));
    EXPECT_TRUE(fake_->requests().empty()) << "no refresh without a token";
    EXPECT_FALSE(session_->state().operation);

    redeemed();
    // The redeemed view has no codeName, so a predicate that sees "Fresh" must have been given the
    // new view and not the stored one.
    reply(200, enrollmentReply(view("p-1", "ctx-1", R"("codeName":"Fresh")")));
    std::optional<std::string> seen;
    EXPECT_EQ(errorOf([&] {
                  // Returning false stops the confirmation. The last request is then still the
                  // re-read, and no "installed" request follows it.
                  session_->confirmInstalled(true, [&](const EnrollmentView& v) {
                      seen = v.codeName;
                      return false;
                  });
              }),
              APIError("invalid_request"));
    EXPECT_EQ(seen, "Fresh") << "the predicate sees the re-read view";
    EXPECT_EQ(paths().back(), "enrollment");

    // One reply is enough here: with false the session skips the re-read and sends the
    // confirmation directly.
    reply(200, enrollmentReply(view("p-1", "ctx-1", R"("state":"installed")")));
    EXPECT_NO_THROW(session_->confirmInstalled(false));
    EXPECT_EQ(paths().back(), "installed");
    EXPECT_EQ(lastBody(), JSONValue::parse("{}"));
}

TEST_F(RecorderSessionTest, BindingChecksTheViewAndNumbersAttempts) {
    EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
              APIError("session_expired", 401));
    redeemed(view("p-1", "ctx-1"));
    // Without an expected binding the values come from the current view, and the result can be
    // handed back later to check that nothing has changed.
    const RecordingBinding first = session_->bindRecording(std::nullopt);
    EXPECT_EQ(first, (RecordingBinding{"p-1", "ctx-1", false}));
    struct Row {
        const char* name;
        RecordingBinding expected;
        bool accepted;
    };
    // An expected binding must agree in every part. A missing context does not count as a
    // wildcard, and a retake does not match a first take even for the same participation and
    // context.
    const std::vector<Row> rows = {
        {"the same binding", {"p-1", "ctx-1", false}, true},
        {"another participation", {"p-2", "ctx-1", false}, false},
        {"another context", {"p-1", "ctx-2", false}, false},
        {"no context", {"p-1", std::nullopt, false}, false},
        {"a retake of the same", {"p-1", "ctx-1", true}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.accepted) {
            EXPECT_EQ(session_->bindRecording(row.expected), first);
        } else {
            EXPECT_EQ(errorOf([&] { session_->bindRecording(row.expected); }),
                      APIError("recording_context_changed"));
        }
    }
    // With no expectation there is nothing to compare, so the view is accepted.
    EXPECT_TRUE(RecorderSession::bindingMatches(std::nullopt, *session_->state().view));
}

TEST_F(RecorderSessionTest, StartAndStopEventsOncePerAttempt) {
    // The same id in two spellings: callers may pass 32 upper-case digits without hyphens, while
    // the event carries the lower-case hyphenated form.
    const std::string clip = "6F9619FF8B86D011B42D00C04FC964FF";
    const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    redeemed();
    session_->bindRecording(std::nullopt);
    session_->recordingStarted(clip, std::nullopt);
    EXPECT_EQ(lastBody(), JSONValue::parse(R"({"kind":"recording_started","clientSessionId":")" +
                                           canonical + R"(","recordingContextId":"ctx-1"})"));
    // A repeated start for the clip already under way is ignored, so a caller may report it twice
    // without sending a second event.
    session_->recordingStarted(clip, std::nullopt);
    // With an expected binding and the same clip: returns before binding again.
    session_->recordingStarted(clip, RecordingBinding{"p-9", std::nullopt, false});
    // The mismatched binding for "p-9" raised no error either: a clip already started is
    // recognised before the expected binding is examined.
    EXPECT_EQ(paths(), (std::vector<std::string>{"redeem", "events"}));

    session_->recordingStopped(true, std::string("other"));
    EXPECT_EQ(paths().size(), 2u) << "another clip leaves the attempt as it was";
    // The first stop ends the attempt and sends the event; the second finds nothing left to stop.
    // That is why the total rises by one, from two to three.
    session_->recordingStopped(true, clip);
    session_->recordingStopped(true, clip);
    EXPECT_EQ(paths().size(), 3u);
    EXPECT_EQ(lastBody()["kind"], JSONValue("recording_stopped"));

    // A never started attempt is stopped without an event.
    session_->bindRecording(std::nullopt);
    // A nullopt clip means whichever attempt is current. The attempt is ended here even though
    // nothing had been started, so the start that follows is ignored.
    session_->recordingStopped(false, std::nullopt);
    session_->recordingStarted(clip, std::nullopt);
    EXPECT_EQ(paths().size(), 3u) << "a stopped attempt accepts no start";
}

TEST_F(RecorderSessionTest, OnboardingEventsCarryNoClientSessionId) {
    // This view has no recording context, so the events below consist of the kind alone.
    redeemed(R"({"participationId":"p-1","state":"consented","kind":"onboarding"})");
    // Each round binds again, because a stopped attempt accepts no further start. Only a finalized
    // onboarding recording is reported as recorded; an abandoned one sends the ordinary stop.
    for (bool finalized : {false, true}) {
        session_->bindRecording(std::nullopt);
        session_->recordingStarted("6f9619ff8b86d011b42d00c04fc964ff", std::nullopt);
        EXPECT_EQ(lastBody(), JSONValue::parse(R"({"kind":"onboarding_started"})"));
        session_->recordingStopped(finalized, std::nullopt);
        EXPECT_EQ(lastBody(), JSONValue::parse(finalized ? R"({"kind":"onboarding_recorded"})"
                                                         : R"({"kind":"recording_stopped"})"));
    }
}

TEST_F(RecorderSessionTest, AStartEventRefusedWithAClosureCodeRefusesTheRecordingOnce) {
    struct Row {
        int status;
        std::string body;
        std::optional<std::string> refusal;
    };
    // Only a code that clearly closes the participation refuses the recording. A test_concluded
    // without a reason does not count here, though a refresh reads one with the reason "other" as
    // "participation_closed". The remaining errors leave the recording running.
    const std::vector<Row> rows = {
        {410, errorReply("participation_closed"), "participation_closed"},
        {409, errorReply("test_concluded", R"("reason":"session_recording_done")"),
         "session_recording_done"},
        {409, errorReply("test_concluded"), std::nullopt},
        {409, errorReply("recording_context_changed"), std::nullopt},
        {500, errorReply("server_error"), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        make();
        redeemed();
        session_->bindRecording(std::nullopt);
        reply(row.status, row.body);
        // Scripted only where a re-read is expected. The transport is shared between rows, so an
        // unused reply would be left for the next one.
        if (row.refusal) reply(200, enrollmentReply(view("p-1")));  // the refusal's re-read
        int refusals = 0;
        // The callback tells the caller that the recording was refused; it is separate from the
        // delegate's stop notice, which is checked below.
        session_->recordingStarted("6f9619ff8b86d011b42d00c04fc964ff", std::nullopt,
                                   [&] { ++refusals; });
        EXPECT_EQ(refusals, row.refusal ? 1 : 0);
        EXPECT_EQ(session_->state().closure, row.refusal);
        if (row.refusal) {
            EXPECT_EQ(delegate_->stops(), std::vector<std::string>{*row.refusal});
            // The closure now blocks new bindings, and its code is passed on with status 409 even
            // when the platform answered 410.
            EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
                      APIError(*row.refusal, 409));
            // The code is also stored with the clip's participation and context, so it is still
            // known when that clip comes up again.
            EXPECT_EQ(clips_->sendStopCode("p-1", "ctx-1"), row.refusal);
            const std::size_t sent = fake_->requests().size();
            session_->recordingStopped(true, std::nullopt);
            EXPECT_EQ(fake_->requests().size(), sent) << "a refused attempt sends no stop event";
        } else {
            EXPECT_TRUE(delegate_->stops().empty());
        }
    }
}

// Starts from the stored code alone, without any refusal from the platform in this session.
TEST_F(RecorderSessionTest, AStoredStopCodeRefusesWithoutAnEvent) {
    redeemed();
    clips_->setSendStop("p-1", "ctx-1", "session_recording_done");
    // Binding succeeds although a stop code is stored: the store is consulted when the recording
    // starts, not when it is bound.
    session_->bindRecording(std::nullopt);
    // The only reply needed is for the re-read. The refusal is known locally, so asking the
    // platform through an event would add nothing.
    reply(200, enrollmentReply(view("p-1")));
    int refusals = 0;
    session_->recordingStarted("6f9619ff8b86d011b42d00c04fc964ff", std::nullopt,
                               [&] { ++refusals; });
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(paths(), (std::vector<std::string>{"redeem", "enrollment"}))
        << "no event, one re-read";
    // A refusal found in the store closes the session just as one received from the platform does.
    EXPECT_EQ(errorOf([&] { session_->bindRecording(std::nullopt); }),
              APIError("session_recording_done", 409));
}

TEST_F(RecorderSessionTest, ARefusalArrivingAfterForgetDoesNothing) {
    redeemed();
    session_->bindRecording(std::nullopt);
    Gate gate;
    fake_->replyWith(gate.reply(410, errorReply("participation_closed")));
    int refusals = 0;
    std::thread start([&] {
        session_->recordingStarted("6f9619ff8b86d011b42d00c04fc964ff", std::nullopt,
                                   [&] { ++refusals; });
    });
    gate.waitUntilEntered();
    // The start event does not hold the exclusive slot, so this forget takes effect at once,
    // unlike one made during a refresh. The refusal then belongs to a session that no longer
    // exists and must not touch the new state.
    session_->forget();
    gate.open();
    // Joining first makes it safe to read the counter, which the other thread may write, and
    // guarantees the late reply has been fully handled.
    start.join();
    EXPECT_EQ(refusals, 0);
    EXPECT_FALSE(session_->state().closure);
    EXPECT_TRUE(delegate_->stops().empty());
}

TEST_F(RecorderSessionTest, AForgetDuringTheRefusalsRereadKeepsTheDelegateFromStoppingCapture) {
    redeemed();
    session_->bindRecording(std::nullopt);
    // Two replies are lined up: this one refuses the start event, and the gated one holds the
    // re-read that the refusal triggers.
    reply(410, errorReply("participation_closed"));
    Gate gate;
    // The context "ctx-9" differs from the bound one, so a view wrongly adopted after the forget
    // would be easy to recognise.
    fake_->replyWith(gate.reply(200, enrollmentReply(view("p-1", "ctx-9"))));
    std::thread start(
        [&] { session_->recordingStarted("6f9619ff8b86d011b42d00c04fc964ff", std::nullopt); });
    gate.waitUntilEntered();
    // The re-read after a refusal does not block forget() the way an ordinary refresh does. The
    // session must therefore check again after the reply whether it is still the same one.
    session_->forget();
    gate.open();
    start.join();
    EXPECT_TRUE(delegate_->stops().empty());
    EXPECT_FALSE(session_->state().view) << "the late view is not adopted into a forgotten session";
}

TEST_F(RecorderSessionTest, VaultSavesOnRedeemAndRestoresOnlyAMatchingToken) {
    auto vault = std::make_shared<MemoryVault>();
    make(vault);
    redeemed(view("p-1"), 3'000'000);
    ASSERT_TRUE(vault->stored);
    // The token is stored with its participation, expiry and server origin, the details a later
    // session needs to decide whether it may use it.
    EXPECT_EQ(*vault->stored, (StoredSessionToken{"p-1", "tok-1", 3'000'000, api_->origin()}));

    struct Row {
        const char* name;
        StoredSessionToken stored;
        bool taken;
    };
    const std::string origin = api_->origin();
    // Every condition must hold: same participation, same origin, a token that is not empty, and
    // an expiry that is absent or not past. With the clock at 1'000'000 an expiry of 1'000'000
    // passes and 999'999 fails. An unknown origin counts as a mismatch.
    const std::vector<Row> rows = {
        {"matching", {"p-1", "tok-v", 0, origin}, true},
        {"expiry equal to now", {"p-1", "tok-v", 1'000'000, origin}, true},
        {"expired", {"p-1", "tok-v", 999'999, origin}, false},
        {"no origin", {"p-1", "tok-v", 0, std::nullopt}, false},
        {"other server", {"p-1", "tok-v", 0, "http://other:1"}, false},
        {"other participation", {"p-2", "tok-v", 0, origin}, false},
        {"empty token", {"p-1", "", 0, origin}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vault->stored = row.stored;
        vault->clears = 0;
        // A new session holds no view, which restoreView() needs in order to do anything.
        make(vault);
        session_->restoreView(JSONValue::parse(view("p-1")));
        EXPECT_EQ(session_->state().hasToken, row.taken);
        // The view is restored in every row; a token that cannot be used costs only the token.
        EXPECT_EQ(session_->state().view->participationId, "p-1");
        // A token that does not fit is removed from the vault at once, so it is not offered again
        // at the next start. One that fits stays stored.
        EXPECT_EQ(vault->clears, row.taken ? 0 : 1);
        EXPECT_TRUE(delegate_->states().empty()) << "restoring tells nobody";
    }
    // A view already held: nothing, not even parsing.
    EXPECT_NO_THROW(session_->restoreView(JSONValue("not a view")));
    // The same input as above, now on a session without a view: this time it is parsed and
    // refused, and the session stays empty.
    make(vault);
    EXPECT_THROW(session_->restoreView(JSONValue("not a view")), APIError);
    EXPECT_FALSE(session_->state().view);

    // A vault that cannot save is cleared; the token stays in memory.
    vault->failSave = true;
    // An older entry is planted first. If a failed save left it in place, the next start could
    // restore a token that has since been replaced, so the vault is emptied instead.
    vault->stored = StoredSessionToken{"p-0", "old", 0, origin};
    make(vault);
    redeemed();
    EXPECT_FALSE(vault->stored);
    EXPECT_TRUE(session_->state().hasToken);
}

TEST_F(RecorderSessionTest, ATokenMigratedFromTheEnrollmentRecordCanBeRestored) {
    // The store is given the client's origin. A token without an origin is not restored, so the
    // migrated one has to carry it along.
    EnrollmentStore store(sandbox_ / "Enrollment", api_->origin());
    store.saveRedeemed(RedeemResult{"legacy-token", 0, "p-1", JSONValue::parse(view("p-1"))});
    auto vault = std::make_shared<MemoryVault>();
    vault->migrateLegacyToken(store);
    make(vault);
    session_->restoreView(JSONValue::parse(view("p-1")));
    // Restoring succeeds only if migration kept the participation, the token and the origin, so
    // this one check covers all three.
    EXPECT_TRUE(session_->state().hasToken);
    reply(200, enrollmentReply(view("p-1")));
    session_->refresh();
    // Confirms that the migrated text itself is sent and not merely that some token is present.
    EXPECT_EQ(lastBearer(), "Bearer legacy-token");
}

TEST_F(RecorderSessionTest, ForgetResetsUnlessAnOperationRuns) {
    auto vault = std::make_shared<MemoryVault>();
    make(vault);
    redeemed();
    Gate gate;
    fake_->replyWith(gate.reply(200, enrollmentReply(view("p-1"))));
    auto refresh = std::async(std::launch::async, [&] { return session_->refresh(); });
    gate.waitUntilEntered();
    // Forgetting while an exclusive operation runs does nothing: the refresh still needs the
    // token, and the vault keeps its copy.
    session_->forget();
    EXPECT_TRUE(session_->state().hasToken);
    EXPECT_TRUE(vault->stored);
    gate.open();
    // get() returns only after the refresh has finished, so the slot is free when forget() is
    // called again.
    refresh.get();

    session_->forget();
    // Compared with a default-constructed state, so a field that forget() misses would fail here
    // too. The delegate must be told, and the vault emptied, in the same call.
    EXPECT_EQ(session_->state(), RecorderSessionState{});
    EXPECT_EQ(delegate_->states().back(), RecorderSessionState{});
    EXPECT_FALSE(vault->stored);
}

// Two threads change the session at once to check that publications keep the order of the changes
// behind them. The forgets make it uncertain which call takes which reply, so each reply has to
// suit both.
TEST_F(RecorderSessionTest, TheDelegateHearsChangesInTheOrderTheyWereMade) {
    // Every reply serves as a redeem and as an enrollment reply.
    for (int i = 0; i < 200; ++i)
        reply(200, redeemReply("tok-" + std::to_string(i % 3), view("p-1")));
    // Atomic because one thread polls it while the other sets it.
    std::atomic<bool> done{false};
    std::thread forgetter([&] {
        while (!done) {
            session_->forget();
            std::this_thread::yield();
        }
    });
    // Forty rounds use at most eighty of the two hundred replies, so the script cannot run out
    // whatever the timing.
    for (int i = 0; i < 40; ++i) {
        try {
            session_->redeem("K7M2QX");
            session_->refresh();
        } catch (const APIError&) {
            // A forget between the two leaves no token for the refresh.
        }
    }
    done = true;
    // After the join no thread changes the session any more, so the recorded states and the
    // current one can be compared.
    forgetter.join();
    const auto states = delegate_->states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), session_->state()) << "the last call shows the state as it was left";
    // Two neighbouring entries may show the same operation, since other parts of the state can
    // change while it runs. Two different operations side by side would mean that an end was
    // published late or not at all.
    for (std::size_t i = 1; i < states.size(); ++i) {
        // One operation never follows another without the end of the first between them.
        if (states[i - 1].operation && states[i].operation &&
            states[i - 1].operation != states[i].operation) {
            ADD_FAILURE() << "the end of an operation was published out of order at " << i;
        }
    }
}

TEST_F(RecorderSessionTest, ViewPredicates) {
    // Adds the participation id every view needs, so the rows list only the members that matter to
    // the predicates.
    const auto parse = [&](const std::string& members) {
        return EnrollmentView::parse(
            JSONValue::parse(R"({"participationId":"p-1",)" + members + "}"), policy_);
    };
    struct Row {
        std::string members;
        bool submitted;
        bool needsQuestionnaire;
    };
    // An ordinary view counts as submitted by its state. An onboarding view does so when
    // onboarding is not required, is completed or has the status "submitted". A questionnaire is
    // needed when it is required and not answered, and a missing answer counts as unanswered.
    // Neither a withdrawn view nor one recorded by "qa" needs one.
    const std::vector<Row> rows = {
        {R"("state":"consented","kind":"varirode")", false, false},
        {R"("state":"submitted","kind":"varirode")", true, false},
        {R"("state":"x","kind":"onboarding","onboarding":{"required":false})", true, false},
        {R"("state":"x","kind":"onboarding","onboarding":{"completed":true})", true, false},
        {R"("state":"x","kind":"onboarding","onboarding":{"status":"submitted"})", true, false},
        {R"("state":"x","kind":"onboarding","onboarding":{})", false, false},
        {R"("state":"x","questionnaire":{"required":true})", false, true},
        {R"("state":"x","questionnaire":{"required":true,"answered":false})", false, true},
        {R"("state":"x","questionnaire":{"required":true,"answered":true})", false, false},
        {R"("state":"x","recordedBy":"qa","questionnaire":{"required":true})", false, false},
        {R"("state":"withdrawn","questionnaire":{"required":true})", false, false},
        {R"("state":"x","questionnaire":{})", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        const EnrollmentView v = parse(row.members);
        EXPECT_EQ(RecorderSession::submitted(v), row.submitted);
        EXPECT_EQ(RecorderSession::needsQuestionnaire(v), row.needsQuestionnaire);
    }
}

// A stand-alone recording for the matching test. Only the participation and the context vary; the
// other methods return fixed values to satisfy the interface.
class Recording final : public UploadableRecording {
public:
    Recording(std::optional<std::string> participation, std::optional<std::string> context)
        : participation_(std::move(participation)), context_(std::move(context)) {}
    std::string id() const override { return "r"; }
    std::optional<std::string> participationId() const override { return participation_; }
    std::optional<std::int64_t> videoBytes() const override { return 1; }
    std::optional<std::string> recordingContextId() const override { return context_; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    JSONValue::Object uploadMetadata(const std::string&, std::int64_t, const std::string&,
                                     const std::set<std::string>&) const override {
        return {};
    }

private:
    std::optional<std::string> participation_;
    std::optional<std::string> context_;
};

// Asks for exact matching and leaves everything else to the base class, so differences between the
// two sessions below come from this one answer.
class ExactClips final : public RecorderClipStore {
public:
    bool requiresExactBinding() const override { return true; }
};

TEST_F(RecorderSessionTest, ClipMatchingAndReceiptsFollowTheStoresExactness) {
    const auto parse = [&](const std::string& json) {
        return EnrollmentView::parse(JSONValue::parse(json), policy_);
    };
    const EnrollmentView withContext = parse(view("p-1", "ctx-1"));
    const EnrollmentView withoutContext = parse(view("p-1", std::nullopt));
    // Built without a clip store, and so without the demand for an exact binding. The two sessions
    // are otherwise set up alike.
    RecorderSession loose(RecorderSession::Parts{
        .api = api_, .policy = policy_, .installId = installId_, .language = "en", .time = time_});
    RecorderSession exact(RecorderSession::Parts{.api = api_,
                                                 .policy = policy_,
                                                 .installId = installId_,
                                                 .language = "en",
                                                 .clips = std::make_shared<ExactClips>(),
                                                 .time = time_});
    struct Row {
        const char* name;
        std::optional<std::string> participation, context;
        const EnrollmentView* view;
        bool loose, exact;
    };
    // The loose session lets a clip with no participation or context match a view that has one,
    // but not the reverse: a clip naming a context is refused by a view without it. The exact
    // session requires both values to be equal, and two missing contexts count as equal.
    const std::vector<Row> rows = {
        {"same participation and context", "p-1", "ctx-1", &withContext, true, true},
        {"clip without context, view with one", "p-1", std::nullopt, &withContext, true, false},
        {"neither has a context", "p-1", std::nullopt, &withoutContext, true, true},
        {"clip with context, view without", "p-1", "ctx-1", &withoutContext, false, false},
        {"clip of no participation", std::nullopt, std::nullopt, &withContext, true, false},
        {"another participation", "p-2", "ctx-1", &withContext, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RecorderClip clip{std::make_shared<Recording>(row.participation, row.context),
                                URL::parse("file:///r.mp4").value(),
                                std::nullopt,
                                {}};
        EXPECT_EQ(loose.matches(clip, *row.view), row.loose);
        EXPECT_EQ(exact.matches(clip, *row.view), row.exact);
    }
    // The receipt is present but its id is empty, which is the case where the two kinds of store
    // disagree.
    const EnrollmentView blankReceipt =
        parse(view("p-1", "ctx-1", R"("receipt":{"receiptId":""})"));
    const EnrollmentView onboardingBlank = parse(
        R"({"participationId":"p-1","state":"x","kind":"onboarding","receipt":{"receiptId":""}})");
    EXPECT_TRUE(loose.canonicalReceipt(blankReceipt));
    EXPECT_FALSE(exact.canonicalReceipt(blankReceipt));
    // With an exact store a blank receipt id does not prove delivery of an ordinary recording. An
    // onboarding view with the same blank id does count as delivered.
    EXPECT_FALSE(exact.delivered(blankReceipt));
    EXPECT_TRUE(exact.delivered(onboardingBlank));
}

// Turns each case into its name and back, then compares the full list. Both the spelling and the
// order of allCases are fixed by this test, so adding or renaming an operation means changing it
// too.
TEST(RecorderOperationTest, RawValuesAreTheCaseNames) {
    std::vector<std::string> names;
    for (RecorderOperation operation : RecorderOperations::allCases) {
        names.emplace_back(RecorderOperations::rawValue(operation));
        EXPECT_EQ(RecorderOperations::fromRawValue(names.back()), operation);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"redeeming", "consenting", "confirmingInstall",
                                               "refreshing", "sending"}));
    // The lookup is case-sensitive, and an unknown name gives an empty result instead of a default
    // operation.
    EXPECT_FALSE(RecorderOperations::fromRawValue("Redeeming"));
}

}  // namespace
}  // namespace tolvane
