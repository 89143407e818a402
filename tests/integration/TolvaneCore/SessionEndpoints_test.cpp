// The session endpoints against the loopback platform over real sockets:
// every test checks what the server logged, not only what came back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Enrollment/Receipt.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::errorOf;

// Drives the client's redeem, enrollment, consent, installed, event and submit calls against one
// platform process shared by the whole suite. SetUp reloads the scenario and empties the faults
// and the request log, so no test builds on what an earlier one did. Tests usually redeem a code,
// pass the returned session token to the later calls, and read back from the log what was really
// sent. The log helper expects exactly one request per endpoint, so the log has to be cleared
// before an endpoint is called and checked again. Changes on the platform's side, such as an
// expired session or a new revision, go through the control paths instead of the client.
const std::string scenarioFile =
    std::string(TOLVANE_FIXTURES_DIR) + "/local-platform/sessions.json";
// The upper-case spelling matters: the tests expect the lower-case form in the sent body, so an id
// already in lower case would no longer show that the client converts it.
const std::string installId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Lets tests compare parsed values instead of text. Where the exact bytes matter, as with the "{}"
// of the installed call, they read request.body directly.
JSONValue bodyOf(const test::LocalPlatformProcess::Request& request) {
    return JSONValue::parse(request.body);
}

class SessionEndpoints : public ::testing::Test {
protected:
    // Runs before any fixture object is built. That order is required, because the config_ and
    // policy_ initialisers call server_->port().
    static void SetUpTestSuite() {
        // The platform reads its access codes and participations from the
        // scenario file it was started with.
        setenv("TOLVANE_LOCAL_PLATFORM_SCENARIO", scenarioFile.c_str(), 1);
        // Has to stand between setenv and unsetenv, since the new process takes the scenario path
        // from the environment it is started with.
        server_ = std::make_unique<test::LocalPlatformProcess>();
        // Without this, a platform process started later from the same test binary would inherit
        // this suite's scenario.
        unsetenv("TOLVANE_LOCAL_PLATFORM_SCENARIO");
    }
    // Releases the process object when the suite ends, not during static destruction at exit.
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // Every test starts from the same state.
        control("/_control/scenario", test::Sandbox::read(scenarioFile));
        // Faults and log are emptied after the scenario is loaded, so nothing from the reset
        // itself can show up in a test that counts requests.
        server_->clearFaults();
        server_->clearRequests();
    }

    // Uses a session of its own, so control traffic stays apart from the client under test.
    static void control(const std::string& path, const std::string& body) {
        HttpRequest request;
        request.method = "POST";
        request.url = server_->baseURL() + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        const HttpResponse reply = HttpSession::make()->perform(request);
        // ASSERT_EQ returns from this helper only, which is also why it must return void. A failed
        // control call in a test body marks the test failed, but the lines after the call still
        // run.
        ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
    }

    // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. With no
    // request logged it returns an empty one, so the caller's checks fail instead of back() being
    // called on an empty vector; with several it returns the latest.
    test::LocalPlatformProcess::Request onlyRequestTo(const std::string& endpoint) const {
        const auto requests = server_->requestsTo("/api/app/v1/" + endpoint);
        EXPECT_EQ(requests.size(), 1u) << endpoint;
        return requests.empty() ? test::LocalPlatformProcess::Request{} : requests.back();
    }

    // The code is typed in lower case with a dash, and the platform must receive it as K7M2QX, so
    // each test that starts here also relies on the client's clean-up of typed codes.
    RedeemResult redeemOpen() const { return client_.redeem("k7m-2qx", installId); }

    EnrollmentView view(const JSONValue& enrollment) const {
        return EnrollmentView::parse(enrollment, policy_);
    }

    static inline std::unique_ptr<test::LocalPlatformProcess> server_;
    // Must stay declared before client_, since members are initialised in declaration order and
    // client_ is built from config_.
    ServerConfig config_ = ServerConfig::localPlatform("127.0.0.1", server_->port());
    // These values come back in the redeem checks: "3.1.0" as X-App-Version, 14 as osSdk, "pt-BR"
    // as the lang query and "macos" as platform.
    APIClient client_{config_, ClientInfo{"3.1.0", 14, "pt-BR", "macos"}};
    // The local platform's own links are plain HTTP on its loopback port.
    UrlPolicy policy_{"127.0.0.1", {}, server_->port(), "127.0.0.1"};
};

TEST_F(SessionEndpoints, RedeemWithAGoodCode) {
    const RedeemResult result = redeemOpen();

    const auto request = onlyRequestTo("redeem");
    EXPECT_EQ(request.method, "POST");
    // No session exists before the reply to this call, so there is no token to send yet.
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(request.header("X-App-Version"), "3.1.0");
    EXPECT_EQ(request.query, "lang=pt-BR");
    EXPECT_EQ(
        bodyOf(request),
        JSONValue::parse(R"({"code":"K7M2QX","installId":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
                         R"("platform":"macos","osSdk":14})"));

    EXPECT_FALSE(result.sessionToken.empty());
    EXPECT_GT(result.tokenExpiresAtUnixMs, 0);
    EXPECT_EQ(result.participationId, "p-open");
    const EnrollmentView parsed = view(result.enrollment);
    EXPECT_EQ(parsed.state, "redeemed");
    EXPECT_TRUE(parsed.unsentMediaDeleteAtUnixMs);
    // A stored recording without a context is still accepted here because no recording attempt has
    // begun; the events test shows the answer turning to false after recording_started.
    EXPECT_TRUE(parsed.acceptsStoredRecordingContext(std::nullopt));
    EXPECT_EQ(parsed.codeName, "Heron");
    EXPECT_EQ(parsed.minimumActiveSeconds, 900);
    EXPECT_EQ(parsed.recordingContextId, "ctx-open-1");
    // Fatal, because documents[0] is read next.
    ASSERT_EQ(parsed.documents.size(), 2u);
    EXPECT_TRUE(parsed.documents[0].url);  // the platform's own link passes the policy
    EXPECT_TRUE(parsed.contactURL);
    EXPECT_EQ(parsed.checkboxes.size(), 2u);
    EXPECT_TRUE(parsed.serverTimeUnixMs);
    EXPECT_TRUE(parsed.installPayload && parsed.sessionPlan && parsed.questionnaire && parsed.game);

    // No printed form of the result carries the token.
    std::ostringstream printed;
    printed << result;
    EXPECT_EQ(printed.str(), "RedeemResult(participationId: p-open)");
    // GoogleTest prints values through PrintToString in failure messages, so this covers a failed
    // comparison writing the token to the test output.
    EXPECT_EQ(::testing::PrintToString(result).find(result.sessionToken), std::string::npos);
}

// Each refusal clears the log before the next one, because all of them go to the same endpoint and
// onlyRequestTo accepts a single entry.
TEST_F(SessionEndpoints, RedeemRefusals) {
    const APIError unknown = errorOf([&] { client_.redeem("ZZZZZZ", installId); });
    EXPECT_EQ(unknown.code, "code_invalid");
    EXPECT_EQ(unknown.httpStatus, 404);
    EXPECT_EQ(bodyOf(onlyRequestTo("redeem"))["code"], JSONValue("ZZZZZZ"));
    server_->clearRequests();

    const APIError closed = errorOf([&] { client_.redeem("d0ne42", installId); });
    EXPECT_EQ(closed.code, "participation_closed");
    EXPECT_EQ(closed.httpStatus, 410);
    EXPECT_EQ(bodyOf(onlyRequestTo("redeem"))["code"], JSONValue("D0NE42"));
    server_->clearRequests();

    const APIError otherPlatform = errorOf([&] { client_.redeem("1PH0NE", installId); });
    EXPECT_EQ(otherPlatform.code, "wrong_platform");
    ASSERT_TRUE(otherPlatform.details);
    EXPECT_TRUE((*otherPlatform.details)["error"]->stringValue());
    server_->clearRequests();

    // A text that is no access code never leaves the client.
    EXPECT_EQ(errorOf([&] { client_.redeem("K7M-2QU", installId); }), APIError("invalid_request"));
    // The dash is not what makes this text invalid: k7m-2qx has one too and is accepted. Apart
    // from case, only the final U in place of X differs.
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/redeem").empty());
}

// The scenario's minimum is 2.0.0, so 1.9.9 is refused while the fixture's own client, at 3.1.0,
// gets through.
TEST_F(SessionEndpoints, AnOldRecorderIsToldTheMinimumVersion) {
    const APIClient old(config_, ClientInfo{"1.9.9", 14, "en", "macos"});
    const APIError error = errorOf([&] { old.redeem("K7M2QX", installId); });
    EXPECT_EQ(error.code, "upgrade_required");
    EXPECT_EQ(error.httpStatus, 426);
    ASSERT_TRUE(error.details);
    EXPECT_EQ((*error.details)["minAppVersion"], JSONValue("2.0.0"));
    // Checked before the session below is opened, because that second redeem would make two
    // entries for the endpoint.
    EXPECT_EQ(onlyRequestTo("redeem").header("X-App-Version"), "1.9.9");

    // The same demand holds for a session that is already running.
    const RedeemResult session = redeemOpen();
    // The token is valid, having just been issued to the 3.1.0 client, so the refusal depends on
    // the version sent with this request and not on the one that opened the session.
    EXPECT_EQ(errorOf([&] { old.enrollment(session.sessionToken); }).code, "upgrade_required");
}

TEST_F(SessionEndpoints, RepeatedUnknownCodesAreRateLimited) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(errorOf([&] { client_.redeem("ZZZZZZ", installId); }).code, "code_invalid");
    // This try uses a good code, which shows that the limit applies whatever code is sent once
    // three unknown ones have been tried.
    const APIError limited = errorOf([&] { client_.redeem("K7M2QX", installId); });
    EXPECT_EQ(limited.code, "rate_limit");
    EXPECT_EQ(limited.httpStatus, 429);
    EXPECT_EQ(limited.retryAfterSeconds, 45);
    // Three unknown codes plus the limited try make four. A fifth entry would mean that the client
    // had retried by itself after the 429; three would mean that it had held the last try back.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/redeem").size(), 4u);
}

TEST_F(SessionEndpoints, EnrollmentRefreshCarriesTheBearerToken) {
    const RedeemResult session = redeemOpen();
    server_->clearRequests();

    const JSONValue enrollment = client_.enrollment(session.sessionToken);
    const auto request = onlyRequestTo("enrollment");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + session.sessionToken);
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.header("Content-Type"));
    EXPECT_EQ(view(enrollment).participationId, "p-open");

    // Unknown and expired tokens end the session.
    EXPECT_EQ(
        errorOf([&] { client_.enrollment("not-a-session"); }),
        APIError(
            "session_expired", 401, std::nullopt,
            JSONValue::parse(
                R"({"success":false,"code":"session_expired","message":"unknown or expired session token"})")));
    control("/_control/session/expire", "{}");
    // The same token worked at the start of this test, so only the expiry can explain the refusal.
    EXPECT_EQ(errorOf([&] { client_.enrollment(session.sessionToken); }).code, "session_expired");
    // A blank token is refused before anything is sent.
    server_->clearRequests();
    // The client answers with the same code as the platform does for an expired token, so callers
    // have one case to handle.
    EXPECT_EQ(errorOf([&] { client_.enrollment("  "); }).code, "session_expired");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SessionEndpoints, ConsentForTheShownTexts) {
    const RedeemResult session = redeemOpen();
    const EnrollmentView shown = view(session.enrollment);
    server_->clearRequests();

    // An unticked required box: the platform refuses and nothing changes.
    const APIError incomplete = errorOf([&] {
        client_.consent(session.sessionToken, shown.consentRefs(), {}, shown.checkboxesRevision);
    });
    EXPECT_EQ(incomplete.code, "consent_incomplete");
    // Having nothing ticked is sent as an empty array, not left out, and the client does not judge
    // completeness itself.
    EXPECT_EQ(bodyOf(onlyRequestTo("consent"))["checkboxes"], JSONValue(JSONValue::Array{}));
    server_->clearRequests();

    // One ticked box is enough although the view lists two, so record_microphone is optional in
    // this scenario.
    const JSONValue enrollment = client_.consent(session.sessionToken, shown.consentRefs(),
                                                 {"record_screen"}, shown.checkboxesRevision);
    const auto request = onlyRequestTo("consent");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + session.sessionToken);
    EXPECT_EQ(bodyOf(request),
              JSONValue::parse(R"({"documents":[)"
                               R"({"kind":"terms","version":"1","bodyHash":"sha256-terms-1"},)"
                               R"({"kind":"privacy","version":"1","bodyHash":"sha256-privacy-1"}],)"
                               R"("checkboxes":["record_screen"],"checkboxesRevision":"r1"})"));
    const EnrollmentView consented = view(enrollment);
    EXPECT_TRUE(consented.consentConfirmed);
    EXPECT_EQ(consented.state, "consented");
    EXPECT_TRUE(consented.documents[0].accepted);
    // What was shown is still what the platform holds.
    EXPECT_EQ(consented.consentContextKey(), shown.consentContextKey());
}

TEST_F(SessionEndpoints, ConsentWithoutARevisionSendsNoRevisionKey) {
    // Replaces the whole scenario for this test only; the next SetUp loads the file again.
    control(
        "/_control/scenario",
        R"({"codes":{"K7M2QX":"p-open"},"participations":{"p-open":{"view":{"checkboxesRevision":null}}}})");
    const RedeemResult session = redeemOpen();
    const EnrollmentView shown = view(session.enrollment);
    // Fatal, because with a revision present the check for the missing key would test nothing.
    ASSERT_FALSE(shown.checkboxesRevision);
    server_->clearRequests();
    client_.consent(session.sessionToken, shown.consentRefs(),
                    {"record_screen", "record_microphone"}, shown.checkboxesRevision);
    const JSONValue body = bodyOf(onlyRequestTo("consent"));
    EXPECT_FALSE(body["checkboxesRevision"]);
    EXPECT_EQ(body["checkboxes"],
              JSONValue(JSONValue::Array{"record_screen", "record_microphone"}));
}

TEST_F(SessionEndpoints, ConsentIsOutdatedOnceTheRevisionChanges) {
    const RedeemResult session = redeemOpen();
    const EnrollmentView shown = view(session.enrollment);
    client_.consent(session.sessionToken, shown.consentRefs(), {"record_screen"},
                    shown.checkboxesRevision);

    // Comes after a successful consent, so the next view shows a confirmation being withdrawn by
    // the new revision, not one that was never given.
    control("/_control/session/participation",
            R"({"participationId":"p-open","view":{"checkboxesRevision":"r2"}})");
    const EnrollmentView current = view(client_.enrollment(session.sessionToken));
    EXPECT_FALSE(current.consentConfirmed);
    // The key the consent step kept no longer names the current texts.
    EXPECT_NE(current.consentContextKey(), shown.consentContextKey());
    server_->clearRequests();

    const APIError outdated = errorOf([&] {
        client_.consent(session.sessionToken, shown.consentRefs(), {"record_screen"},
                        shown.checkboxesRevision);
    });
    EXPECT_EQ(outdated.code, "consent_outdated");
    EXPECT_EQ(outdated.httpStatus, 409);
    // The client passes on the revision it was given, r1, although it has already fetched a view
    // with r2. Replacing it silently would record consent to texts the person was not shown.
    EXPECT_EQ(bodyOf(onlyRequestTo("consent"))["checkboxesRevision"], JSONValue("r1"));

    // Consent is renewed with the references and revision of the newly fetched view, on the same
    // session token; no second redeem is needed.
    const JSONValue renewed = client_.consent(session.sessionToken, current.consentRefs(),
                                              {"record_screen"}, current.checkboxesRevision);
    EXPECT_TRUE(view(renewed).consentConfirmed);
}

TEST_F(SessionEndpoints, InstalledAfterConsent) {
    const RedeemResult session = redeemOpen();
    server_->clearRequests();
    EXPECT_EQ(errorOf([&] { client_.installed(session.sessionToken); }).code, "consent_required");

    const EnrollmentView shown = view(session.enrollment);
    client_.consent(session.sessionToken, shown.consentRefs(), {"record_screen"},
                    shown.checkboxesRevision);
    // The refused call above was logged under the same endpoint, so without this onlyRequestTo
    // would find two entries.
    server_->clearRequests();
    const EnrollmentView installed = view(client_.installed(session.sessionToken));
    EXPECT_EQ(installed.state, "installed");

    const auto request = onlyRequestTo("installed");
    EXPECT_EQ(request.method, "POST");
    // A call without parameters still sends an empty JSON object, whose two characters give the
    // Content-Length of 2 below.
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.header("Content-Length"), "2");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(SessionEndpoints, EventsSendCanonicalLowerCaseIds) {
    const RedeemResult session = redeemOpen();
    server_->clearRequests();

    // The id is given as 32 upper-case digits without dashes and must go out as 8-4-4-4-12 groups
    // in lower case.
    client_.event(session.sessionToken, "recording_started",
                  std::string("6F9619FF8B86D011B42D00C04FC964FF"), std::string("ctx-open-1"));
    client_.event(session.sessionToken, "onboarding_started", std::nullopt, std::nullopt);
    // A kind of 40 characters has to arrive uncut.
    const std::string longest(40, 'z');
    client_.event(session.sessionToken, longest, std::nullopt, std::nullopt);

    const auto requests = server_->requestsTo("/api/app/v1/events");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(bodyOf(requests[0]),
              JSONValue::parse(R"({"kind":"recording_started",)"
                               R"("clientSessionId":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
                               R"("recordingContextId":"ctx-open-1"})"));
    // Compared as text, to show that absent optional values leave no key behind, not even a null.
    EXPECT_EQ(requests[1].body, R"({"kind":"onboarding_started"})");
    EXPECT_EQ(bodyOf(requests[2])["kind"], JSONValue(longest));
    for (const auto& request : requests)
        EXPECT_EQ(request.header("Authorization"), "Bearer " + session.sessionToken);

    // The platform now knows a recording attempt began in this context.
    const EnrollmentView after = view(client_.enrollment(session.sessionToken));
    EXPECT_TRUE(after.recordingAttemptStartedAtUnixMs);
    // After the recording_started event a recording without a context is no longer accepted, while
    // one from ctx-open-1 still is.
    EXPECT_FALSE(after.acceptsStoredRecordingContext(std::nullopt));
    EXPECT_TRUE(after.acceptsStoredRecordingContext("ctx-open-1"));

    // A context the platform has moved on from is refused by the platform.
    EXPECT_EQ(errorOf([&] {
                  client_.event(session.sessionToken, "recording_stopped", std::nullopt,
                                std::string("ctx-old"));
              }).code,
              "recording_context_changed");
}

TEST_F(SessionEndpoints, SubmitReturnsTheReceipt) {
    const RedeemResult session = redeemOpen();
    const EnrollmentView shown = view(session.enrollment);
    client_.consent(session.sessionToken, shown.consentRefs(), {"record_screen"},
                    shown.checkboxesRevision);
    client_.installed(session.sessionToken);
    server_->clearRequests();

    // The raw JSON is kept because the retry below must return an equal value. That retry spells
    // the id in lower case, and both spellings go out as the same submissionId.
    const JSONValue receiptJSON =
        client_.submit(session.sessionToken, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(bodyOf(onlyRequestTo("submit")),
              JSONValue::parse(R"({"submissionId":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"));
    const auto receipt = Receipt::parse(receiptJSON, policy_);
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->receiptId.empty());
    EXPECT_GT(receipt->submittedAtUnixMs, 0);
    // Mind the units: this is 120 s in milliseconds, while the minimum on the next line is in
    // seconds. A receipt is issued here although 120 is below 900.
    EXPECT_EQ(receipt->acceptedActiveMs, 120000);
    EXPECT_EQ(receipt->minimumActiveSeconds, 900);
    EXPECT_TRUE(receipt->contactURL);

    // A retried submission gets the same receipt; the view now carries it.
    EXPECT_EQ(client_.submit(session.sessionToken, "6f9619ff-8b86-d011-b42d-00c04fc964ff"),
              receiptJSON);
    const EnrollmentView submitted = view(client_.enrollment(session.sessionToken));
    EXPECT_EQ(submitted.state, "submitted");
    EXPECT_EQ(submitted.receipt, receipt);
}

TEST_F(SessionEndpoints, AClosedParticipationEndsEveryCall) {
    const RedeemResult session = redeemOpen();
    // Closed only after the redeem, so the token itself is good and the refusals come from the
    // participation's state.
    control("/_control/session/participation", R"({"participationId":"p-open","closed":true})");
    EXPECT_EQ(
        errorOf([&] { client_.enrollment(session.sessionToken); }),
        APIError(
            "participation_closed", 410, std::nullopt,
            JSONValue::parse(
                R"({"success":false,"code":"participation_closed","message":"this participation is closed"})")));
    // No consent was given in this session either, yet the closed participation is what gets
    // reported.
    EXPECT_EQ(errorOf([&] { client_.submit(session.sessionToken, installId); }).code,
              "participation_closed");
}

}  // namespace
}  // namespace tolvane
