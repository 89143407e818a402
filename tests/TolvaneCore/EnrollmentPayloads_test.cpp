// The nested values of the enrollment view: install payload and its readers,
// receipt, session plan and the three statuses.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Enrollment/InstallPayload.hpp"
#include "TolvaneCore/Enrollment/Receipt.hpp"
#include "TolvaneCore/Enrollment/SessionPlan.hpp"

namespace tolvane {
namespace {

// The policy decides which web addresses may be kept. The receipt test below relies on this host:
// a contact address on it is kept and one on another host is dropped.
const UrlPolicy policy("platform.example.test");

// Builds a payload from JSON text. ASSERT macros cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and an empty payload is returned, which lets the
// calling test go on without reading an empty optional.
InstallPayload payload(const std::string& text) {
    auto made = InstallPayload::from(JSONValue::parse(text), policy);
    EXPECT_TRUE(made);
    return made.value_or(InstallPayload{"", JSONValue(), policy});
}

TEST(InstallPayloadTest, OnlyAnObjectMakesAPayload) {
    // An absent member and a member of another kind are treated alike: neither makes a payload.
    EXPECT_FALSE(InstallPayload::from(std::nullopt, policy));
    for (const char* text : {"null", "\"macos_private\"", "[]", "3"}) {
        EXPECT_FALSE(InstallPayload::from(JSONValue::parse(text), policy)) << text;
    }
    // An object without a kind is still a payload. Its empty kind matches none of the three kind
    // readers, and the presentation falls through to Unknown.
    const InstallPayload noKind = payload("{}");
    EXPECT_EQ(noKind.kind, "");
    EXPECT_FALSE(noKind.macosPrivate());
    EXPECT_FALSE(noKind.windowsPrivate());
    EXPECT_FALSE(noKind.playInternalTest());
    EXPECT_EQ(noKind.iOSPresentation(), (InstallInfo{InstallInfo::Unknown{"", {}}}));
}

TEST(InstallPayloadTest, StepsKeepNonBlankStringsUntrimmed) {
    // Blank strings and values that are not text are dropped without refusing the list. What stays
    // keeps its outer spaces, unlike the account hint further down, which is trimmed.
    EXPECT_EQ(payload(R"({"steps":["  ", 3, " open the app ", null]})").steps(),
              std::vector<std::string>{" open the app "});
    // A single string is not taken as a list of one step.
    EXPECT_TRUE(payload(R"({"steps":"open"})").steps().empty());
}

TEST(InstallPayloadTest, PrivateBuildDownloadAddress) {
    struct Row {
        std::string address;
        bool kept;
    };
    // An address is kept when it uses https on an Amazon S3 host, with no port or with 443. The
    // query must survive because it carries the signature. The fragment row uses a host that
    // another test below accepts, so there the fragment alone is the reason for refusal.
    const std::vector<Row> rows = {
        {"https://builds.s3.eu-west-1.amazonaws.com/g.zip?X-Amz-Signature=abc", true},
        {"https://builds.s3.eu-west-1.amazonaws.com:443/g.zip", true},
        {"https://builds.s3.eu-west-1.amazonaws.com:8443/g.zip", false},
        {"https://builds.s3.eu-west-1.amazonaws.com:0/g.zip", false},
        {"http://builds.s3.eu-west-1.amazonaws.com/g.zip", false},
        {"https://builds.example.com/g.zip", false},
        {"https://builds.s3.amazonaws.com/g.zip#frag", false},
        {"not a url", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // The address is pasted into the JSON without escaping, so a row must not contain quotes
        // or backslashes. The byte count is written as 12.0 to show that a whole number with a
        // decimal point is read as 12.
        const InstallPayload install = payload(R"({"kind":"macos_private","downloadUrl":")" +
                                               row.address + R"(","bytes":12.0,"bundleId":"b"})");
        const auto game = install.macosPrivate();
        ASSERT_TRUE(game);
        // A refused address empties this one member; the payload is still made.
        EXPECT_EQ(game->downloadURL.has_value(), row.kept);
        // The other members are read all the same.
        EXPECT_EQ(game->bytes, 12);
        EXPECT_EQ(game->bundleId, "b");
    }
}

TEST(InstallPayloadTest, PrivateBuildMembersAndKinds) {
    // Each odd value tests one refusal: 12.5 is not whole, a quoted 12 is not converted to a
    // number, and 7 is not an address. None of them disturbs the members that are good.
    const InstallPayload install =
        payload(R"({"kind":"windows_private","bytes":12.5,"unpackedBytes":"12",
        "downloadExpiresAtUnixMs":5,"sha256":"abc","executable":"Game.exe","downloadUrl":7})");
    // A kind reader answers to its own kind alone, so a Windows payload gives nothing here even
    // though it has members both kinds share.
    EXPECT_FALSE(install.macosPrivate());
    const auto game = install.windowsPrivate();
    ASSERT_TRUE(game);
    // The members are filled by position, so a new member in the struct shifts these values.
    EXPECT_EQ(*game, (PrivateGameInstall{std::nullopt, 5, "abc", std::nullopt, std::nullopt,
                                         "Game.exe", std::nullopt}));
    // Kinds are matched with their case.
    EXPECT_FALSE(payload(R"({"kind":"MACOS_PRIVATE"})").macosPrivate());
}

TEST(InstallPayloadTest, PrintedFormsOmitAddressesAndChecksums) {
    // Whoever holds a signed address can download the build until it expires, so it must not reach
    // a log through a printed value.
    const std::string address =
        "https://builds.s3.amazonaws.com/g.zip?X-Amz-Signature=secret-signature";
    const InstallPayload install =
        payload(R"({"kind":"macos_private","downloadUrl":")" + address +
                R"(","sha256":"feedface","executable":"Heron","bytes":42})");
    EXPECT_EQ(install.description(), "InstallPayload(kind: macos_private)");
    EXPECT_EQ(install.debugDescription(), install.description());
    const auto game = install.macosPrivate();
    // The address has to be present here. Had it been refused while parsing, its absence from the
    // printed text would prove nothing.
    ASSERT_TRUE(game && game->downloadURL);
    EXPECT_EQ(game->description(), "PrivateGameInstall(bundleId: nil, bytes: 42)");
    EXPECT_EQ(PrivateGameInstall{}.description(), "PrivateGameInstall(bundleId: nil, bytes: nil)");

    // The stream operators are checked as well as description(), since either can end up in a log.
    // The executable name is left out along with the address and the checksum.
    std::ostringstream printed;
    printed << install << ' ' << *game;
    for (const char* secret : {"secret-signature", "amazonaws", "feedface", "Heron"}) {
        EXPECT_EQ(printed.str().find(secret), std::string::npos) << secret;
    }
}

TEST(InstallPayloadTest, MobilePresentations) {
    // The two addresses are judged separately: the store address on a foreign host is dropped
    // while the opt-in address, the trimmed hint and the steps stay.
    const InstallPayload play = payload(R"({"kind":"play_internal_test",
        "optInUrl":"https://play.google.com/apps/testing/x","storeUrl":"https://evil.example.com/x",
        "playAccountHint":"  me@example.com ","steps":["a"]})");
    const InstallInfo playInfo = play.iOSPresentation();
    EXPECT_TRUE(playInfo.isAndroidOnly());
    EXPECT_EQ(playInfo, (InstallInfo{InstallInfo::PlayInternalTest{
                            URL::parse("https://play.google.com/apps/testing/x"),
                            std::nullopt,
                            "me@example.com",
                            {"a"}}}));
    EXPECT_EQ(playInfo.steps(), std::vector<std::string>{"a"});

    // The refused join address leaves a TestFlight presentation with just its App Store address;
    // the kind does not change because a member was dropped.
    const InstallInfo flight =
        payload(R"({"kind":"testflight","joinUrl":"https://evil.example.com/join",
        "appStoreUrl":"https://apps.apple.com/app/id1"})")
            .iOSPresentation();
    EXPECT_EQ(flight, (InstallInfo{InstallInfo::TestFlight{
                          std::nullopt, URL::parse("https://apps.apple.com/app/id1"), {}}}));
    EXPECT_FALSE(flight.isAndroidOnly());

    EXPECT_EQ(
        payload(R"({"kind":"app_store","appStoreUrl":"https://apps.apple.com/app/id1"})")
            .iOSPresentation(),
        (InstallInfo{InstallInfo::AppStore{URL::parse("https://apps.apple.com/app/id1"), {}}}));
    // A kind without a presentation of its own is not an error. Its name and steps are carried
    // along in Unknown.
    EXPECT_EQ(payload(R"({"kind":"steam","steps":["x"]})").iOSPresentation(),
              (InstallInfo{InstallInfo::Unknown{"steam", {"x"}}}));

    // The view passes the policy on and hands out the finished presentation, not the payload. An
    // app_store install without any address still counts as present.
    const EnrollmentView view = EnrollmentView::parse(
        JSONValue::parse(R"({"participationId":"p","install":{"kind":"app_store"}})"), policy);
    ASSERT_TRUE(view.install());
    EXPECT_TRUE(std::holds_alternative<InstallInfo::AppStore>(view.install()->value));
    EXPECT_FALSE(
        EnrollmentView::parse(JSONValue::parse(R"({"participationId":"p"})"), policy).install());
}

TEST(ReceiptTest, DefaultsClampsAndNumberRules) {
    EXPECT_FALSE(Receipt::parse(std::nullopt, policy));
    EXPECT_FALSE(Receipt::parse(JSONValue::parse("[]"), policy));
    // An empty object is a receipt with default values, whereas the list above is none.
    EXPECT_EQ(Receipt::parse(JSONValue::parse("{}"), policy), (Receipt{"", 0, 0, 0, std::nullopt}));
    struct Row {
        std::string text;
        Receipt expected;
    };
    // The active seconds are clamped to 0 through 1,000,000,000, so -1 becomes 0 and
    // 10,000,000,000 becomes 1,000,000,000. The accepted milliseconds are not clamped, and -3
    // stays. Numbers written as text are accepted here, and a numeric receiptId of 17 becomes the
    // text 17.
    const std::vector<Row> rows = {
        {R"({"minimumActiveSeconds":-1})", {"", 0, 0, 0, std::nullopt}},
        {R"({"minimumActiveSeconds":10000000000})", {"", 0, 0, 1'000'000'000, std::nullopt}},
        {R"({"submittedAtUnixMs":"1766300500000","acceptedActiveMs":-3})",
         {"", 1766300500000, -3, 0, std::nullopt}},
        {R"({"receiptId":17,"contactUrl":"https://evil.example.com/"})",
         {"17", 0, 0, 0, std::nullopt}},
        {R"({"receiptId":"r","contactUrl":"https://platform.example.test/c"})",
         {"r", 0, 0, 0, URL::parse("https://platform.example.test/c")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Receipt::parse(JSONValue::parse(row.text), policy), row.expected);
    }
}

TEST(SessionPlanTest, MembersAreTakenOnlyInTheirOwnKind) {
    EXPECT_FALSE(SessionPlan::from(std::nullopt));
    EXPECT_FALSE(SessionPlan::from(JSONValue::parse("\"complete\"")));
    // An empty object is an empty plan, which callers can tell apart from no plan.
    EXPECT_EQ(SessionPlan::from(JSONValue::parse("{}")), SessionPlan{});

    // Stricter than the receipt: text is converted neither to a boolean nor to a number. 90.0 is
    // whole and reads as 90, 1.5 is not and is dropped, and the negative remainder is kept without
    // clamping.
    const auto plan = SessionPlan::from(JSONValue::parse(
        R"({"complete":"true","totalMinutes":90.0,"recordedMs":"5","daily":{"limitMs":1,"remainingMs":-2,"sessionNumber":1.5}})"));
    ASSERT_TRUE(plan);
    // The member is an optional, so this tests that it is empty; a stored false would fail here.
    EXPECT_FALSE(plan->complete);
    EXPECT_EQ(plan->totalMinutes, 90);
    EXPECT_FALSE(plan->recordedMs);
    ASSERT_TRUE(plan->daily);
    EXPECT_EQ(plan->daily->limitMs, 1);
    EXPECT_EQ(plan->daily->remainingMs, -2);
    EXPECT_FALSE(plan->daily->sessionNumber);
    // A list in place of the daily object empties that member and leaves the plan.
    EXPECT_FALSE(SessionPlan::from(JSONValue::parse(R"({"daily":[]})"))->daily);
    EXPECT_EQ(SessionPlan::from(JSONValue::parse(R"({"complete":1})"))->complete, std::nullopt);
}

TEST(StatusTest, StatusesReadBooleansAndTextsStrictly) {
    EXPECT_FALSE(NotesStatus::from(JSONValue::parse("true")));
    // Members of the wrong kind leave a status equal to the default one, while a root that is not
    // an object, as above, gives none.
    EXPECT_EQ(NotesStatus::from(JSONValue::parse(R"({"answered":"true","answeredAt":5})")),
              NotesStatus{});
    // The time is kept as the text it came in and is not converted.
    EXPECT_EQ(NotesStatus::from(
                  JSONValue::parse(R"({"answered":true,"answeredAt":"2026-12-21T10:00:00Z"})")),
              (NotesStatus{true, "2026-12-21T10:00:00Z"}));
    // The number 1 is not a boolean and a quoted 3 is not a number, so only the status text
    // remains.
    EXPECT_EQ(
        QuestionnaireStatus::from(
            JSONValue::parse(R"({"required":1,"formVersion":"3","status":"open"})")),
        (QuestionnaireStatus{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "open"}));
    // The first member is absent in the JSON and stays empty; it is not derived from completed.
    EXPECT_EQ(
        OnboardingStatus::from(JSONValue::parse(R"({"completed":true,"status":"submitted"})")),
        (OnboardingStatus{std::nullopt, true, "submitted"}));
    EXPECT_FALSE(OnboardingStatus::from(JSONValue::parse("[]")));
}

}  // namespace
}  // namespace tolvane
