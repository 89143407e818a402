// The session endpoints' own checks: refusals before anything is sent, and
// the shape checks of their replies. Wire traffic against a real server is in
// tests/integration/TolvaneCore/SessionEndpoints_test.cpp.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "tests/support/FakeHttpSession.hpp"

namespace tolvane {
namespace {

const std::string installId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Gives each test a client wired to its own fake session, so the record of requests starts out
// empty. The session is declared before the client because members are initialized in that order
// and the client is built with it.
class APIClientSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeHttpSession> fake_ = std::make_shared<test::FakeHttpSession>();
    APIClient client_{ServerConfig::localPlatform("127.0.0.1", 8090),
                      ClientInfo{"3.1.0", 14, "en", "macos"}, fake_};

    // Expects the call to throw an APIError equal to the one made from the code, then checks that
    // the fake has seen no request at all. The record covers the whole test, so this works only
    // while nothing has been sent earlier in it.
    void expectRefusedUnsent(const std::function<void()>& call, const std::string& code) {
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (const APIError& error) {
            EXPECT_EQ(error, APIError(code));
        }
        EXPECT_TRUE(fake_->requests().empty());
    }
};

TEST_F(APIClientSessionTest, CallerDataIsRefusedBeforeAnythingIsSent) {
    // The install id is valid, so the code alone causes the refusal. Five and seven characters are
    // refused, and so are six with a U or with a letter outside ASCII.
    for (const char* code : {"", "ABC23", "ABC2345", "ABCU23", "ABC_234", "ÄBC234"}) {
        SCOPED_TRACE(code);
        expectRefusedUnsent([&] { client_.redeem(code, installId); }, "invalid_request");
    }
    // Refused are the empty kind, a hyphen, a capital, a digit, a space, a non-ASCII letter and a
    // length of 41.
    const std::vector<std::string> badKinds = {
        "",           "recording-started",  "Recording_started",
        "recording2", std::string(41, 'a'), "recording started",
        "r\xC3\xA9"};
    for (const std::string& kind : badKinds) {
        SCOPED_TRACE(kind);
        expectRefusedUnsent([&] { client_.event("tok", kind, std::nullopt, std::nullopt); },
                            "invalid_request");
    }
    // The third id has only 31 hex digits, and the fourth lacks one of its hyphens.
    for (const char* id : {"not-a-uuid", "", "6f9619ff8b86d011b42d00c04fc964f",
                           "6f9619ff-8b86d011-b42d-00c04fc964ff"}) {
        SCOPED_TRACE(id);
        expectRefusedUnsent(
            [&] { client_.event("tok", "recording_started", std::string(id), std::nullopt); },
            "invalid_request");
    }
}

TEST_F(APIClientSessionTest, RedeemReplyChecks) {
    // The blanks and the newline around the id are there on purpose: the parsed result below must
    // be trimmed to p-1.
    const std::string goodEnrollment =
        R"("enrollment":{"participationId":"  p-1 \n","state":"redeemed"})";
    // Adds the outer braces, so that a row can list just the members it wants and leave others
    // out.
    const auto reply = [&](const std::string& members) {
        return JSONValue::parse("{" + members + "}");
    };
    // The longest token accepted; the row that adds one more t, making 1025, is refused.
    const std::string token1024(1024, 't');
    struct Row {
        std::string members;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {R"("sessionToken":"tok",)" + goodEnrollment, true},
        {R"("sessionToken":")" + token1024 + "\"," + goodEnrollment, true},
        {R"("sessionToken":")" + token1024 + "t\"," + goodEnrollment, false},
        {R"("sessionToken":"   ",)" + goodEnrollment, false},
        {R"("sessionToken":7,)" + goodEnrollment, false},
        {goodEnrollment, false},
        {R"("sessionToken":"tok","enrollment":null)", false},
        {R"("sessionToken":"tok","enrollment":[])", false},
        {R"("sessionToken":"tok","enrollment":{"participationId":"   "})", false},
        {R"("sessionToken":"tok","enrollment":{"participationId":5})", false},
        {R"("sessionToken":"tok","enrollment":{})", false},
    };
    for (const Row& row : rows) {
        // Cut to 60 characters, because two rows hold tokens of more than a thousand.
        SCOPED_TRACE(row.members.substr(0, 60));
        if (row.accepted) {
            EXPECT_NO_THROW(APIClient::redeemResult(reply(row.members)));
        } else {
            try {
                APIClient::redeemResult(reply(row.members));
                ADD_FAILURE() << "accepted";
            } catch (const APIError& error) {
                EXPECT_EQ(error, APIError("invalid_response"));
            }
        }
    }
    // A reply that is valid JSON but not an object is refused too.
    EXPECT_THROW(APIClient::redeemResult(JSONValue::parse("[]")), APIError);

    // No expiry is given here, which reads as 0 and does not refuse the reply.
    const RedeemResult result =
        APIClient::redeemResult(reply(R"("sessionToken":" tok",)" + goodEnrollment));
    EXPECT_EQ(result.sessionToken, " tok");  // stored exactly as received
    EXPECT_EQ(result.participationId, "p-1");
    EXPECT_EQ(result.tokenExpiresAtUnixMs, 0);
    // The enrollment is kept as it came, so its participationId still has the blanks that the
    // separate field has lost.
    EXPECT_EQ(result.enrollment, *reply(goodEnrollment)["enrollment"]);

    // An expiry may be a number or a numeric string, and 1766400000000.0 counts as whole. A
    // fraction, a boolean or null reads as 0, and the reply is still accepted.
    const std::vector<std::pair<std::string, std::int64_t>> expiries = {
        {"1766400000000", 1766400000000},
        {"\"1766400000000\"", 1766400000000},
        {"1766400000000.0", 1766400000000},
        {"1.5", 0},
        {"true", 0},
        {"null", 0},
    };
    for (const auto& [text, expected] : expiries) {
        SCOPED_TRACE(text);
        EXPECT_EQ(APIClient::redeemResult(reply(R"("sessionToken":"tok","tokenExpiresAtUnixMs":)" +
                                                text + "," + goodEnrollment))
                      .tokenExpiresAtUnixMs,
                  expected);
    }
}

TEST_F(APIClientSessionTest, EnrollmentAndReceiptMembersMustBeObjects) {
    const std::vector<std::string> bad = {
        R"({"success":true})", R"({"success":true,"enrollment":null})",
        R"({"success":true,"enrollment":"x"})", R"({"success":true,"enrollment":[]})"};
    for (const std::string& body : bad) {
        SCOPED_TRACE(body);
        // A reply is queued before each of the three calls, so that each one meets the same bad
        // body.
        fake_->reply(200, body);
        EXPECT_THROW(client_.enrollment("tok"), APIError);
        fake_->reply(200, body);
        EXPECT_THROW(client_.installed("tok"), APIError);
        fake_->reply(200, body);
        EXPECT_THROW(client_.consent("tok", {}, {}, std::nullopt), APIError);
    }
    // The outer reply reports success, yet a null receipt still makes it invalid.
    fake_->reply(200, R"({"success":true,"receipt":null})");
    try {
        client_.submit("tok", installId);
        ADD_FAILURE() << "accepted a null receipt";
    } catch (const APIError& error) {
        EXPECT_EQ(error, APIError("invalid_response"));
    }
    fake_->reply(200, R"({"success":true,"receipt":{"receiptId":"r"}})");
    // submit returns the receipt object alone, without the reply around it.
    EXPECT_EQ(client_.submit("tok", installId), JSONValue::parse(R"({"receiptId":"r"})"));
}

TEST_F(APIClientSessionTest, PrintedRedeemResultShowsOnlyTheParticipation) {
    // The token, the expiry and the enrollment are all filled in, so that any of them leaking into
    // the printed text would break the exact comparison.
    const RedeemResult result{"tok-secret-value", 5, "p-1",
                              JSONValue::parse(R"({"participationId":"p-1"})")};
    std::ostringstream printed;
    printed << result;
    EXPECT_EQ(printed.str(), "RedeemResult(participationId: p-1)");
    // gtest prints values through the same operator, so a failed assertion on a result does not
    // show the token either.
    EXPECT_EQ(::testing::PrintToString(result), printed.str());
    EXPECT_EQ(result.description(), printed.str());
}

}  // namespace
}  // namespace tolvane
