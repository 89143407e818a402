/*
 * Checks the locally stored enrollment record: how it is written to and read from JSON, how it
 * prints, and how it feeds the flow decisions. A record keeps the server's reply as raw JSON in
 * its view member and parses it on request under a link policy. The flow inputs are then built
 * from that parsed view, or straight from the raw members when parsing gave nothing. Local fields
 * such as the withdrawn flag, the receipt and the code rejection are combined with the server's
 * data, and the last test fixes their order of precedence.
 */
#include "TolvaneCore/Enrollment/Enrollment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

const UrlPolicy policy("platform.example.test");
// Shared by the guide and the record, because a guide counts as done only when the two digests are
// equal.
const std::string guideSha = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";

JSONValue fixture(const std::string& name) {
    return JSONValue::parse(
        test::Sandbox::read(std::string(TOLVANE_FIXTURES_DIR) + "/enrollment/" + name));
}

// A stored record with one key replaced (or removed with "-"), as JSON text.
JSONValue recordWith(const std::string& key, const std::string& value) {
    // The object is copied out of the temporary fixture, so each call edits its own record and
    // rows cannot affect one another.
    JSONValue::Object object = *fixture("record-v1.json").objectValue();
    if (value == "-") {
        object.erase(key);
    } else {
        // The replacement is parsed as JSON, so a text needs its own quotes: "\"1\"" stores a
        // string and "2" stores a number.
        object[key] = JSONValue::parse(value);
    }
    return JSONValue(object);
}

TEST(EnrollmentTest, FreshRecordWritesNullsAndLeavesOutOptionalTexts) {
    // A missing token, receipt or submission id is written as null, while codeRejection,
    // guideDoneSha256, notesAcknowledged and origin are left out altogether. Keys come out in
    // alphabetical order, and the view is written back as the JSON it was given.
    const Enrollment record("p-1", std::nullopt, 0,
                            JSONValue::parse(R"({"participationId":"p-1"})"));
    EXPECT_EQ(
        record.toJSON().encoded(),
        R"({"introSeen":false,"participationId":"p-1","receipt":null,"recordMore":false,"schemaVersion":1,)"
        R"("sessionToken":null,"submissionId":null,"submitPending":false,"tokenExpiresAtUnixMs":0,)"
        R"("view":{"participationId":"p-1"},"withdrawn":false})");
}

TEST(EnrollmentTest, StoredRecordRoundTrips) {
    const JSONValue stored = fixture("record-v1.json");
    const Enrollment record = Enrollment::fromJSON(stored);
    EXPECT_EQ(record.participationId, " p-7f3a");  // kept untrimmed
    EXPECT_EQ(record.sessionToken, "tok-secret-1");
    EXPECT_EQ(record.tokenExpiresAtUnixMs, 1766400000000);
    EXPECT_TRUE(record.introSeen);
    EXPECT_TRUE(record.submitPending);
    EXPECT_EQ(record.submissionId, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_FALSE(record.codeRejection);  // null reads as missing
    EXPECT_EQ(record.guideDoneSha256, guideSha);
    EXPECT_EQ(record.notesAcknowledged, false);
    EXPECT_EQ(record.origin, "https://platform.example.test:443");
    // Writing and reading again must lose nothing, or a record would change each time it is saved.
    EXPECT_EQ(Enrollment::fromJSON(record.toJSON()), record);
    // A null optional text is simply not written back.
    EXPECT_FALSE(record.toJSON()["codeRejection"]);
}

TEST(EnrollmentTest, DecodingRulesKeyByKey) {
    struct Row {
        std::string key;
        std::string value;  // "-" removes the key
        bool decodes;
    };
    // schemaVersion, participationId and view must be present, though view may be of any kind,
    // even null. Other keys may be missing, and for them null counts as missing. A present value
    // of the wrong kind fails the decode, except for receipt, which is dropped unless it is an
    // object. Unknown keys are ignored.
    const std::vector<Row> rows = {
        {"schemaVersion", "-", false},
        {"schemaVersion", "\"1\"", false},
        {"schemaVersion", "2", true},  // the store checks the version, not the record
        {"participationId", "-", false},
        {"participationId", "null", false},
        {"participationId", "\"   \"", false},
        {"participationId", "7", false},
        {"view", "-", false},
        {"view", "[1]", true},
        {"view", "null", true},
        {"sessionToken", "\"\\n\"", true},
        {"sessionToken", "5", false},
        {"tokenExpiresAtUnixMs", "-", true},
        {"tokenExpiresAtUnixMs", "\"5\"", false},
        {"introSeen", "-", true},
        {"introSeen", "\"true\"", false},
        {"withdrawn", "null", true},
        {"receipt", "[1]", true},
        {"receipt", "\"r\"", true},
        {"codeRejection", "\"\"", true},
        {"codeRejection", "false", false},
        {"notesAcknowledged", "\"yes\"", false},
        {"origin", "443", false},
        {"unknownKey", "{\"x\":1}", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key + " = " + row.value);
        const JSONValue stored = recordWith(row.key, row.value);
        if (row.decodes) {
            EXPECT_NO_THROW(Enrollment::fromJSON(stored));
        } else {
            EXPECT_THROW(Enrollment::fromJSON(stored), EnrollmentDecodingError);
        }
    }

    // Caught by hand to check the key and the description, which tell the caller which stored
    // value was refused.
    try {
        Enrollment::fromJSON(recordWith("participationId", "\"   \""));
        ADD_FAILURE() << "decoded a blank id";
    } catch (const EnrollmentDecodingError& error) {
        EXPECT_EQ(error.key, "participationId");
        EXPECT_EQ(error.description, "Blank participationId");
    }
    // A blank token is read as no token, so later checks need only ask whether one is present.
    EXPECT_FALSE(Enrollment::fromJSON(recordWith("sessionToken", "\"\\n\"")).sessionToken);
    EXPECT_FALSE(Enrollment::fromJSON(recordWith("introSeen", "-")).introSeen);
    EXPECT_EQ(Enrollment::fromJSON(recordWith("tokenExpiresAtUnixMs", "-")).tokenExpiresAtUnixMs,
              0);
    EXPECT_FALSE(Enrollment::fromJSON(recordWith("receipt", "[1]")).receipt);
    // In contrast to the token, an empty rejection stays a present, empty text.
    EXPECT_EQ(Enrollment::fromJSON(recordWith("codeRejection", "\"\"")).codeRejection, "");
    EXPECT_THROW(Enrollment::fromJSON(JSONValue::parse("[]")), EnrollmentDecodingError);
}

TEST(EnrollmentTest, LocalReceiptIsAnObjectOnly) {
    Enrollment record("p", std::nullopt, 0, JSONValue(JSONValue::Object{}));
    EXPECT_FALSE(record.hasLocalReceipt());
    // Any JSON value can be assigned to the field, but only an object counts as a receipt, so a
    // bare id is not enough.
    record.receipt = JSONValue("r-1");
    EXPECT_FALSE(record.hasLocalReceipt());
    record.receipt = JSONValue(JSONValue::Object{{"receiptId", "r-1"}});
    EXPECT_TRUE(record.hasLocalReceipt());
}

TEST(EnrollmentTest, PrintedFormNeverShowsTheToken) {
    const Enrollment record = Enrollment::fromJSON(fixture("record-v1.json"));
    // The stream output, description() and the test framework's printer must agree, so that a
    // failed assertion on a record cannot print the token either.
    std::ostringstream printed;
    printed << record;
    EXPECT_EQ(printed.str().find("tok-secret-1"), std::string::npos) << printed.str();
    EXPECT_NE(printed.str().find("<redacted>"), std::string::npos);
    EXPECT_NE(printed.str().find("p-7f3a"), std::string::npos);
    EXPECT_EQ(record.description(), printed.str());
    EXPECT_EQ(::testing::PrintToString(record), printed.str());
}

TEST(EnrollmentTest, ParsedViewDropsTheParseError) {
    Enrollment record("p", std::nullopt, 0,
                      JSONValue::parse(R"({"participationId":"p","state":"installed"})"));
    ASSERT_TRUE(record.parsedView(policy));
    EXPECT_EQ(record.parsedView(policy)->state, "installed");
    // Replacing the raw view is enough to change the next result, since no earlier parse is
    // reused. An unusable identity gives an empty optional here instead of an exception.
    record.view = JSONValue::parse(R"({"participationId":"a/b"})");
    EXPECT_FALSE(record.parsedView(policy));
    record.view = JSONValue::parse("[]");
    EXPECT_FALSE(record.parsedView(policy));
}

TEST(EnrollmentTest, FlowInputsWithAndWithoutAParsedView) {
    // The guide's host is not the policy's host and the guide is still accepted, so its address is
    // judged by a rule of its own.
    const std::string guide =
        R"("onboarding":{"guide":{"downloadUrl":"https://g.s3.amazonaws.com/v.mp4",)"
        R"("sha256":")" +
        guideSha +
        R"(","bytes":10,"downloadExpiresAtUnixMs":5,)"
        R"("durationSeconds":60,"language":"en"}})";
    const JSONValue raw =
        JSONValue::parse(R"({"participationId":"p","kind":"onboarding","state":"installed",)"
                         R"("consentConfirmed":"TRUE","minimumActiveSeconds":"30",)" +
                         guide + "}");
    Enrollment record("p", "t", 0, raw);
    record.introSeen = true;

    const auto parsed = record.parsedView(policy);
    // Without a guide in the parsed view, the guide expectations below would prove nothing, so the
    // test stops here.
    ASSERT_TRUE(parsed && parsed->onboardingGuide);
    FlowInputs inputs = record.flowInputs(parsed, 1500, true);
    // Fields are listed by position, so a field added or moved in FlowInputs shifts their meaning.
    // The text "30" becomes 30 * 1000 = 30,000 ms, "TRUE" counts as consent, and the arguments
    // 1500 and true pass through.
    EXPECT_EQ(inputs, (FlowInputs{true, "installed", true, true, false, false, false, true, 1500,
                                  30'000, false, true, false}));
    record.guideDoneSha256 = guideSha;
    EXPECT_TRUE(record.flowInputs(parsed, 0, false).guideDone);
    // A digest of the right length but with other content must not count, so a replaced guide has
    // to be gone through again.
    record.guideDoneSha256 = std::string(64, '0');
    EXPECT_FALSE(record.flowInputs(parsed, 0, false).guideDone);

    // Without a parsed view the raw members are read directly, and the guide
    // is never required.
    inputs = record.flowInputs(std::nullopt, 0, false);
    EXPECT_EQ(inputs, (FlowInputs{true, "installed", true, true, false, false, false, false, 0,
                                  30'000, false, false, false}));

    // The local withdrawal overrides the server's "installed" on both routes, with and without a
    // parsed view.
    record.withdrawn = true;
    EXPECT_EQ(record.flowInputs(parsed, 0, false).serverState, "withdrawn");
    EXPECT_EQ(record.flowInputs(std::nullopt, 0, false).serverState, "withdrawn");
}

TEST(EnrollmentTest, FlowInputsFromRawMembers) {
    struct Row {
        std::string raw;
        std::function<bool(const FlowInputs&)> check;
    };
    // These rows cover the fallback that reads raw members. The number 3 is not turned into a
    // state text, and a receipt must be an object. A reply that is an array still counts as an
    // enrollment, with no state and a minimum of 0.
    const std::vector<Row> rows = {
        {R"({"consentConfirmed":"yes"})", [](const FlowInputs& f) { return !f.consentConfirmed; }},
        {R"({"consentConfirmed":1})", [](const FlowInputs& f) { return !f.consentConfirmed; }},
        {R"({"consentConfirmed":true})", [](const FlowInputs& f) { return f.consentConfirmed; }},
        {R"({"state":3})", [](const FlowInputs& f) { return !f.serverState; }},
        {R"({"receipt":{}})", [](const FlowInputs& f) { return f.hasReceipt; }},
        {R"({"receipt":"r"})", [](const FlowInputs& f) { return !f.hasReceipt; }},
        {R"({"sessionPlan":{"complete":true}})",
         [](const FlowInputs& f) { return f.serverRecordingComplete; }},
        // Seconds beyond what milliseconds can hold saturate instead of overflowing.
        {R"({"minimumActiveSeconds":9223372036854775807})",
         [](const FlowInputs& f) {
             return f.minimumActiveMs == std::numeric_limits<std::int64_t>::max();
         }},
        {R"({"minimumActiveSeconds":-9223372036854775807})",
         [](const FlowInputs& f) {
             return f.minimumActiveMs == std::numeric_limits<std::int64_t>::min();
         }},
        {"[1]",
         [](const FlowInputs& f) {
             return f.hasEnrollment && !f.serverState && f.minimumActiveMs == 0;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const Enrollment record("p", std::nullopt, 0, JSONValue::parse(row.raw));
        EXPECT_TRUE(row.check(record.flowInputs(std::nullopt, 0, false)));
    }
}

TEST(EnrollmentTest, NeedsReauthRules) {
    // Builds a record with an empty view, so that the answer depends only on the token, the expiry
    // and the flags set afterwards.
    const auto record = [](std::optional<std::string> token, std::int64_t expiry) {
        return Enrollment("p", std::move(token), expiry, JSONValue(JSONValue::Object{}));
    };
    const JSONValue receipt(JSONValue::Object{{"receiptId", "r"}});
    struct Row {
        std::string name;
        // Held by value: the table copies the records, so they must be fully set up before it is
        // built.
        Enrollment record;
        bool viewHasReceipt, reauthRequired, questionnairePending, uploadPending;
        bool expected;
    };
    // Has both a rejection and a withdrawal, to show which is looked at first. The live token
    // without expiry would not ask for a new sign-in by itself.
    Enrollment rejectedWithdrawn = record("t", 0);
    rejectedWithdrawn.codeRejection = "code_invalid";
    rejectedWithdrawn.withdrawn = true;
    Enrollment withdrawn = record(std::nullopt, 0);
    withdrawn.withdrawn = true;
    Enrollment local = record(std::nullopt, 0);
    local.receipt = receipt;
    const std::int64_t now = 1'000'000;
    // Precedence runs from top to bottom. A rejection forces a new sign-in, and a withdrawal then
    // rules one out. A receipt, local or in the view, rules it out while nothing is pending, even
    // if one was asked for; with something pending, the token decides. An expiry of 0 means none.
    // Otherwise the token is still good at its expiry time: 1,000,000 at now = 1,000,000 passes,
    // and 999,999 does not.
    const std::vector<Row> rows = {
        {"rejection wins over withdrawal", rejectedWithdrawn, false, false, false, false, true},
        {"withdrawn", withdrawn, false, true, false, false, false},
        {"local receipt, nothing pending", local, false, true, false, false, false},
        {"local receipt, questionnaire pending", local, false, false, true, false, true},
        {"view receipt, nothing pending", record(std::nullopt, 0), true, true, false, false, false},
        {"view receipt, upload pending, no token", record(std::nullopt, 0), true, false, false,
         true, true},
        {"view receipt, upload pending, live token", record("t", now + 1), true, false, false, true,
         false},
        {"no token", record(std::nullopt, 0), false, false, false, false, true},
        {"no expiry", record("t", 0), false, false, false, false, false},
        {"no expiry, reauth asked", record("t", -1), false, true, false, false, true},
        {"expires exactly now", record("t", now), false, false, false, false, false},
        {"expired a millisecond ago", record("t", now - 1), false, false, false, false, true},
        {"live token, reauth asked", record("t", now + 1), false, true, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The time sits between the flags in this call but not in Row, and swapped flags would
        // still compile, so check the order when changing either.
        EXPECT_EQ(FlowPolicy::needsReauth(row.record, row.viewHasReceipt, now, row.reauthRequired,
                                          row.questionnairePending, row.uploadPending),
                  row.expected);
    }
}

}  // namespace
}  // namespace tolvane
