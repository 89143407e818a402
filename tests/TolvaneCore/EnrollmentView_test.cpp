/*
 * Checks how a server reply in JSON becomes an EnrollmentView, and what the view then answers
 * about recording, consent and guides. Replies come from fixture files or from short member lists
 * wrapped around a fixed identity, and pass through EnrollmentView::parse together with one shared
 * link policy. The tests pin one central contract: an unusable participationId fails the parse
 * with an APIError, while a bad value elsewhere falls back to that member's default. The later
 * tests call the methods derived from a parsed view, whose results depend on which members were
 * present and how they were read.
 */
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "TolvaneCore/Base/APIError.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

// The second argument lists further accepted hosts, so links to cdn.example.test pass as well as
// links to the platform host. Tests that expect a link to survive depend on both names.
const UrlPolicy policy("platform.example.test", {"cdn.example.test"});

// The name is relative to the enrollment folder under the fixtures directory, which the build must
// supply as the TOLVANE_FIXTURES_DIR macro.
JSONValue fixture(const std::string& name) {
    return JSONValue::parse(
        test::Sandbox::read(std::string(TOLVANE_FIXTURES_DIR) + "/enrollment/" + name));
}

// Exceptions pass straight through to the caller, which the identity test relies on when it
// catches APIError.
EnrollmentView parseText(const std::string& text) {
    return EnrollmentView::parse(JSONValue::parse(text), policy);
}

// The view of {"participationId":"p", <members>}.
EnrollmentView withMembers(const std::string& members) {
    // Pass bare members without the outer braces. The comma is added only when there is something
    // to follow it, so an empty argument yields {"participationId":"p"} and stays valid JSON.
    return parseText(R"({"participationId":"p")" + (members.empty() ? "" : "," + members) + "}");
}

// The expected values mirror full.json, so a change to that fixture must be made here too. The
// same fixture also drives the replacement test further down.
TEST(EnrollmentViewTest, FullReplyReadsEveryMember) {
    const EnrollmentView view = EnrollmentView::parse(fixture("full.json"), policy);

    EXPECT_EQ(view.participationId, "p-7f3a");
    EXPECT_EQ(view.state, "consented");
    EXPECT_EQ(view.kind, "onboarding");
    EXPECT_EQ(view.phase, "beta");
    EXPECT_EQ(view.recordedBy, "participant");
    EXPECT_EQ(view.recordingContextId, "ctx-2");
    // Millisecond timestamps of this size do not fit in 32 bits, so the field has to stay a 64-bit
    // integer all the way from the JSON.
    EXPECT_EQ(view.recordingAttemptStartedAtUnixMs, 1766300000000);
    EXPECT_EQ(view.maxRecordingSeconds, 5400);
    EXPECT_EQ(view.codeName, "Heron");
    EXPECT_EQ(view.varirodePlatform, "macos");
    EXPECT_EQ(view.durationMinutes, 90);
    EXPECT_EQ(view.minimumActiveSeconds, 1800);
    // The method converts seconds to milliseconds: 1800 * 1000 = 1,800,000.
    EXPECT_EQ(view.minimumActiveMs(), 1'800'000);

    // ASSERT rather than EXPECT, because the lines below index into the vector and would read past
    // its end if the parse had dropped an entry.
    ASSERT_EQ(view.documents.size(), 2u);
    EXPECT_EQ(view.documents[0],
              (ConsentDocument{"terms", "3", "h-terms", "Terms",
                               URL::parse("https://platform.example.test/terms/3"), true}));
    // This link survives because its host is the extra one given to the policy, not the platform
    // host.
    EXPECT_EQ(view.documents[1].url, URL::parse("https://cdn.example.test/privacy"));
    EXPECT_FALSE(view.documents[1].accepted);
    EXPECT_EQ(view.checkboxes,
              (std::vector<ConsentCheckbox>{{"record_screen", "I agree to be recorded"},
                                            {"nda", "I keep the game confidential"}}));
    EXPECT_TRUE(view.consentConfirmed);
    EXPECT_EQ(view.checkboxesRevision, "r4");
    EXPECT_EQ(view.game, (GameInfo{"Heron Tides", "com.example.heron", "landscape"}));

    // An empty optional must not be dereferenced, so the test stops here if the payload was not
    // read.
    ASSERT_TRUE(view.installPayload);
    EXPECT_EQ(view.installPayload->kind, "macos_private");
    // The typed payload is fetched separately from its kind and may be empty, hence the second
    // ASSERT before its members are used.
    const auto game = view.installPayload->macosPrivate();
    ASSERT_TRUE(game);
    EXPECT_EQ(game->bytes, 104857600);
    EXPECT_EQ(game->bundleId, "com.example.heron");
    EXPECT_TRUE(game->downloadURL);

    ASSERT_EQ(view.uploads.size(), 1u);
    EXPECT_EQ(view.uploads[0], (RemoteUpload{"up-1", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                             "completed", "game", 60000, 61000, 59000}));
    EXPECT_EQ(view.acceptedActiveMs, 59000);

    ASSERT_TRUE(view.sessionPlan);
    EXPECT_EQ(view.sessionPlan->complete, false);
    ASSERT_TRUE(view.sessionPlan->daily);
    // The figure agrees with the values above: the 1,800,000 ms minimum less the 59,000 ms
    // accepted leaves 1,741,000 ms.
    EXPECT_EQ(view.sessionPlan->daily->nextClipLimitMs, 1741000);
    EXPECT_EQ(view.sessionPlan->daily->sessionNumber, 2);
    EXPECT_EQ(view.notes, (NotesStatus{false, std::nullopt}));
    EXPECT_EQ(view.questionnaire, (QuestionnaireStatus{true, false, std::nullopt, 3, "pending"}));
    EXPECT_EQ(view.onboarding, (OnboardingStatus{true, false, "open"}));

    ASSERT_TRUE(view.onboardingGuide);
    EXPECT_EQ(view.onboardingGuide->sha256,
              "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9");
    EXPECT_EQ(view.onboardingGuide->language, "pt");
    // The guide was accepted, so no reason for ignoring it may be recorded.
    // GuideOutcomeLandsInTheView covers the opposite outcome.
    EXPECT_FALSE(view.onboardingGuideIgnoredReason);

    EXPECT_EQ(view.unsentMediaDeleteAtUnixMs, 1768900000000);
    EXPECT_EQ(view.serverTimeUnixMs, 1766300001234);
    // These values differ from the built-in defaults of 10, 8,589,934,592 and 2,147,483,648, which
    // proves the reply's limits were really read.
    EXPECT_EQ(view.limits, (UploadLimits{4, 4294967296, 1073741824}));
    EXPECT_EQ(view.contactURL, URL::parse("https://platform.example.test/contact"));
    ASSERT_TRUE(view.receipt);
    EXPECT_EQ(view.receipt->receiptId, "rc-1");
    EXPECT_EQ(view.receipt->contactURL, URL::parse("https://platform.example.test/help"));
}

TEST(EnrollmentViewTest, IdentityAloneGivesEveryDefault) {
    const EnrollmentView view = EnrollmentView::parse(fixture("minimal.json"), policy);
    // Only the identity is set on a default-constructed view, so the whole-object comparison
    // catches a parse that fills in something the reply did not contain.
    EnrollmentView expected;
    expected.participationId = "p-1";
    EXPECT_EQ(view, expected);
    // The comparison above has the same defaults on both sides and would still pass if they
    // changed, so the numbers are spelled out here.
    EXPECT_EQ(view.limits, (UploadLimits{10, 8'589'934'592, 2'147'483'648}));
    EXPECT_EQ(view.state, "");
    EXPECT_FALSE(view.serverRecordingComplete());
}

// Every member of the wrong kind, out of range, or pointing elsewhere: the
// parse still succeeds and each member takes its default.
TEST(EnrollmentViewTest, HostileReplyFallsBackMemberByMember) {
    const EnrollmentView view = EnrollmentView::parse(fixture("hostile.json"), policy);
    // Surrounding spaces are kept. The blank check looks at the text without altering the identity
    // that is stored.
    EXPECT_EQ(view.participationId, "  p-hostile  ");
    // Plain texts are read leniently, so a scalar can end up as its printed form instead of
    // falling back. The orientation case in TextsFlagsAndListEntries shows it directly: the number
    // 3 becomes "3".
    EXPECT_EQ(view.state, "42");
    EXPECT_FALSE(view.kind);
    EXPECT_FALSE(view.phase);
    EXPECT_FALSE(view.recordedBy);
    EXPECT_FALSE(view.recordingContextId);
    EXPECT_FALSE(view.recordingAttemptStartedAtUnixMs);
    EXPECT_FALSE(view.maxRecordingSeconds);
    EXPECT_EQ(view.codeName, "true");
    EXPECT_FALSE(view.varirodePlatform);
    EXPECT_EQ(view.durationMinutes, 0);
    EXPECT_EQ(view.minimumActiveSeconds, 0);
    // Bad members inside an entry do not remove the entry. Both documents stay in the list with
    // empty texts, no link and accepted set to false.
    ASSERT_EQ(view.documents.size(), 2u);
    EXPECT_EQ(view.documents[0], (ConsentDocument{"", "", "", "", std::nullopt, false}));
    EXPECT_EQ(view.documents[1], (ConsentDocument{"terms", "", "", "", std::nullopt, false}));
    EXPECT_EQ(view.checkboxes, (std::vector<ConsentCheckbox>{{"12", "5"}, {"false", ""}}));
    EXPECT_FALSE(view.consentConfirmed);
    EXPECT_FALSE(view.checkboxesRevision);
    EXPECT_FALSE(view.game);
    EXPECT_FALSE(view.installPayload);
    EXPECT_TRUE(view.uploads.empty());
    // Unlike the duration and the minimum, this count is not clamped, so a negative value comes
    // through unchanged.
    EXPECT_EQ(view.acceptedActiveMs, -5);
    EXPECT_FALSE(view.sessionPlan);
    EXPECT_FALSE(view.notes);
    EXPECT_FALSE(view.questionnaire);
    EXPECT_FALSE(view.onboarding);
    EXPECT_FALSE(view.onboardingGuide);
    EXPECT_FALSE(view.onboardingGuideIgnoredReason);
    EXPECT_FALSE(view.unsentMediaDeleteAtUnixMs);
    EXPECT_FALSE(view.serverTimeUnixMs);
    // Limits fall back one at a time: the outer two take their defaults while the middle one keeps
    // the negative number it was given.
    EXPECT_EQ(view.limits, (UploadLimits{10, -1, 2'147'483'648}));
    EXPECT_FALSE(view.contactURL);
    EXPECT_FALSE(view.receipt);
}

// Any member of the full reply, at the top or one level down, replaced by a
// value of any kind never fails the parse; only the identity can.
TEST(EnrollmentViewTest, NoOtherMemberOfAnyKindFailsTheParse) {
    const JSONValue full = fixture("full.json");
    // 300 KiB of text, to show that sheer length in a member does not fail the parse.
    const std::string longText(300 * 1024, 'x');
    // Each value strains a different reading rule. For instance, the smallest 64-bit integer would
    // overflow if multiplied by 1000 without a clamp, 1e300 fits no 64-bit integer, and the
    // address is well formed but on a host the policy refuses.
    const std::vector<JSONValue> hostile = {
        JSONValue(),
        JSONValue(true),
        JSONValue(std::int64_t{-1}),
        JSONValue(std::numeric_limits<std::int64_t>::min()),
        JSONValue(1e300),
        JSONValue(-0.5),
        JSONValue(longText),
        JSONValue(" \n"),
        JSONValue("https://evil.example.com/"),
        JSONValue(JSONValue::Array{JSONValue(), JSONValue(JSONValue::Array{})}),
        JSONValue(JSONValue::Object{}),
    };
    int parses = 0;
    for (const auto& [key, value] : *full.objectPtr()) {
        // A path of one key replaces a whole top-level member, and a path of two keys replaces one
        // member inside it. Only objects are opened up, so array members such as the documents are
        // replaced as a whole.
        std::vector<std::vector<std::string>> paths = {{key}};
        if (const JSONValue::Object* inner = value.objectPtr()) {
            for (const auto& entry : *inner) paths.push_back({key, entry.first});
        }
        for (const auto& path : paths) {
            for (const JSONValue& replacement : hostile) {
                // A new copy for each replacement, so exactly one member is wrong at a time and a
                // failure points to that member.
                JSONValue::Object top = *full.objectPtr();
                if (path.size() == 1) {
                    top[path[0]] = replacement;
                } else {
                    // The pointer cannot be null here, because two-key paths are built only for
                    // members that are objects. The inner object is copied, changed and put back.
                    JSONValue::Object inner = *top[path[0]].objectPtr();
                    inner[path[1]] = replacement;
                    top[path[0]] = JSONValue(std::move(inner));
                }
                SCOPED_TRACE(path.back());
                if (path.size() == 1 && path[0] == "participationId") {
                    // A string identity of any text but a blank one or one over
                    // 128 characters is still an identity.
                    const bool usable = replacement.stringValue() && replacement.nonBlankString() &&
                                        replacement.stringValue()->size() <= 128;
                    if (!usable) {
                        EXPECT_THROW(EnrollmentView::parse(JSONValue(top), policy), APIError);
                    }
                    // The identity never reaches the no-throw check below, which holds for the
                    // other members only.
                    continue;
                }
                EXPECT_NO_THROW(EnrollmentView::parse(JSONValue(top), policy));
                ++parses;
            }
        }
    }
    // Guards against a fixture that has shrunk or failed to load its members, which would let the
    // loops pass while testing little. With 11 replacements per path, passing 500 takes at least
    // 46 paths, since 46 * 11 = 506.
    EXPECT_GT(parses, 500);
}

TEST(EnrollmentViewTest, OnlyAnUnusableIdentityFailsTheParse) {
    // Exactly at the limit of 128 characters. The rows below accept it as it is and refuse it with
    // one more letter.
    const std::string longest(128, 'a');
    // "e" + U+0301 is one user-perceived character.
    std::string combining;
    // Each round adds three bytes, so the text is 384 bytes long and still accepted, while one
    // more "e" is refused. The limit therefore counts user-perceived characters, not bytes or code
    // points.
    for (int i = 0; i < 128; ++i) combining += "e\xCC\x81";
    // The flag says whether the identity is usable. It must be a JSON string under the exact,
    // case-sensitive key, must not be blank and must not contain a slash as "a/b" does; a number
    // is not converted to text.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"{}", false},
        {"[]", false},
        {R"("p-1")", false},
        {"null", false},
        {R"({"state":"redeemed"})", false},
        {R"({"participationId":42})", false},
        {R"({"participationId":null})", false},
        {R"({"participationId":" \n\t "})", false},
        {R"({"participationId":"a/b"})", false},
        {R"({"participationId":")" + longest + "a\"}", false},
        {R"({"participationId":")" + longest + "\"}", true},
        {R"({"participationId":")" + combining + "\"}", true},
        {R"({"participationId":")" + combining + "e\"}", false},
        {R"({"participationId":" p "})", true},
        {R"({"ParticipationId":"p"})", false},
    };
    for (const auto& [text, accepted] : rows) {
        // Shortened so that a failure does not print several hundred characters of filler.
        SCOPED_TRACE(text.substr(0, 80));
        if (accepted) {
            EXPECT_NO_THROW(parseText(text));
            continue;
        }
        // EXPECT_THROW would check only the type. Catching by hand allows the error to be compared
        // with invalid_response, the one code expected for each refused identity.
        try {
            parseText(text);
            ADD_FAILURE() << "accepted";
        } catch (const APIError& error) {
            EXPECT_EQ(error, APIError("invalid_response"));
        }
    }
    EXPECT_EQ(parseText(R"({"participationId":" p "})").participationId, " p ");
}

TEST(EnrollmentViewTest, NumbersAreReadByTheirRuleThenClamped) {
    struct Row {
        std::string members;
        // A function instead of a member pointer, so that one table can cover fields that are
        // optional and fields that are plain integers. The plain ones are wrapped in an optional
        // to share the return type.
        std::function<std::optional<std::int64_t>(const EnrollmentView&)> field;
        std::optional<std::int64_t> expected;
    };
    // This field is already optional, so an unreadable value shows up as nullopt and can be told
    // apart from a real 0.
    const auto maxRecording = [](const EnrollmentView& v) { return v.maxRecordingSeconds; };
    // Read from inside the varirode object and held between 0 and 1440, so 5000 becomes 1440. The
    // same name at the top level is ignored.
    const auto duration = [](const EnrollmentView& v) { return std::optional(v.durationMinutes); };
    // Read from the top level only, the reverse of the duration, and held between 0 and
    // 1,000,000,000.
    const auto minimum = [](const EnrollmentView& v) {
        return std::optional(v.minimumActiveSeconds);
    };
    const auto accepted = [](const EnrollmentView& v) { return std::optional(v.acceptedActiveMs); };
    // Two reading rules are at work. maxRecordingSeconds takes whole JSON numbers only: 90.0 gives
    // 90, while 90.5 and "90" give nothing. The other three also take numbers written as text,
    // where spaces around the digits are fine but a newline is not. Reading comes before clamping:
    // the 20-digit text does not fit 64 bits, so it is unreadable and gives the default 0, not the
    // upper bound.
    const std::vector<Row> rows = {
        {R"("maxRecordingSeconds":-5)", maxRecording, 0},
        {R"("maxRecordingSeconds":2000000000)", maxRecording, 1'000'000'000},
        {R"("maxRecordingSeconds":90.0)", maxRecording, 90},
        {R"("maxRecordingSeconds":90.5)", maxRecording, std::nullopt},
        {R"("maxRecordingSeconds":"90")", maxRecording, std::nullopt},
        {R"("maxRecordingSeconds":true)", maxRecording, std::nullopt},
        {R"("maxRecordingSeconds":null)", maxRecording, std::nullopt},
        {R"("maxRecordingSeconds":1e300)", maxRecording, std::nullopt},
        {R"("varirode":{"durationMinutes":" 45 "})", duration, 45},
        {R"("varirode":{"durationMinutes":"45\n"})", duration, 0},
        {R"("varirode":{"durationMinutes":5000})", duration, 1440},
        {R"("varirode":{"durationMinutes":-3})", duration, 0},
        {R"("varirode":{"durationMinutes":true})", duration, 0},
        {R"("durationMinutes":60)", duration, 0},
        {R"("minimumActiveSeconds":1e12)", minimum, 1'000'000'000},
        {R"("minimumActiveSeconds":"-9223372036854775808")", minimum, 0},
        {R"("minimumActiveSeconds":"99999999999999999999")", minimum, 0},
        {R"("varirode":{"minimumActiveSeconds":60})", minimum, 0},
        {R"("acceptedActiveMs":-7)", accepted, -7},
        {R"("acceptedActiveMs":"12")", accepted, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        EXPECT_EQ(row.field(withMembers(row.members)), row.expected);
    }
    // The clamp keeps the millisecond form far from overflow.
    EXPECT_EQ(withMembers(R"("minimumActiveSeconds":9223372036854775807)").minimumActiveMs(),
              1'000'000'000'000);
}

TEST(EnrollmentViewTest, TextsFlagsAndListEntries) {
    // As text, this flag is matched without regard to case, but neither 1 nor "yes" counts as
    // true. sessionPlan.complete is stricter and refuses even the text "true".
    EXPECT_TRUE(withMembers(R"("consentConfirmed":"TRUE")").consentConfirmed);
    EXPECT_FALSE(withMembers(R"("consentConfirmed":1)").consentConfirmed);
    EXPECT_FALSE(withMembers(R"("consentConfirmed":"yes")").consentConfirmed);

    // Checkbox ids are not trimmed, so " a " and "a" stay distinct, and a missing text becomes an
    // empty string.
    EXPECT_EQ(withMembers(R"("checkboxes":[{"id":" a ","text":"x"},{"id":"a"}])").checkboxes,
              (std::vector<ConsentCheckbox>{{" a ", "x"}, {"a", ""}}));

    // An empty object still counts as a game being present. A missing or blank orientation becomes
    // "any", and other text is trimmed.
    EXPECT_EQ(withMembers(R"("game":{})").game, (GameInfo{"", "", "any"}));
    EXPECT_EQ(withMembers(R"("game":{"orientation":"  "})").game->orientation, "any");
    EXPECT_EQ(withMembers(R"("game":{"orientation":3})").game->orientation, "3");
    EXPECT_EQ(withMembers(R"("game":{"orientation":" portrait\n"})").game->orientation, "portrait");

    // The 7 is not an object and is dropped, which moves the third entry to index 1. A blank kind
    // reads as absent, and " game " is trimmed.
    const auto uploads =
        withMembers(R"("uploads":[{"kind":"   "},7,{"uploadId":"u","kind":" game "}])").uploads;
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_FALSE(uploads[0].kind);
    EXPECT_EQ(uploads[1].kind, "game");

    // Zero is a real limit and is kept, not mistaken for a missing one. The members left out take
    // their defaults.
    EXPECT_EQ(withMembers(R"("limits":{"maxSessions":0})").limits,
              (UploadLimits{0, 8'589'934'592, 2'147'483'648}));
    EXPECT_EQ(withMembers(R"("limits":{"maxVideoBytes":-1})").limits.maxVideoBytes, -1);

    // Nothing is de-duplicated.
    EXPECT_EQ(withMembers(R"("uploads":[{"uploadId":"u"},{"uploadId":"u"}])").uploads.size(), 2u);
    EXPECT_EQ(withMembers(R"("checkboxes":[{"id":"c"},{"id":"c"}])").checkboxes.size(), 2u);
}

TEST(EnrollmentViewTest, LinksThatFailThePolicyReadAsAbsent) {
    // The refused rows each break one rule: host, scheme, port, user part, or a leading space.
    // Host names compare without regard to case.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"https://platform.example.test/contact", true},
        {"https://cdn.example.test/contact", true},
        {"https://PLATFORM.example.test/contact", true},
        {"https://evil.example.com/contact", false},
        {"http://platform.example.test/contact", false},
        {"https://platform.example.test:8443/contact", false},
        {"https://user@platform.example.test/contact", false},
        {" https://platform.example.test/contact", false},
    };
    for (const auto& [link, accepted] : rows) {
        SCOPED_TRACE(link);
        const std::string member = "\"" + link + "\"";
        // The same link is placed in three members at once, so the test fails if one of them skips
        // the policy.
        const EnrollmentView view =
            withMembers(R"("contactUrl":)" + member + R"(,"documents":[{"kind":"t","url":)" +
                        member + R"(}],"receipt":{"contactUrl":)" + member + "}");
        EXPECT_EQ(view.contactURL.has_value(), accepted);
        ASSERT_EQ(view.documents.size(), 1u);
        EXPECT_EQ(view.documents[0].url.has_value(), accepted);
        EXPECT_EQ(view.documents[0].kind, "t");  // the document stays either way
        // A refused link empties only the address. The receipt itself must remain, because its
        // presence has a meaning of its own.
        ASSERT_TRUE(view.receipt);
        EXPECT_EQ(view.receipt->contactURL.has_value(), accepted);
    }
    EXPECT_FALSE(withMembers(R"("contactUrl":42)").contactURL);
}

TEST(EnrollmentViewTest, RecordingCompleteRule) {
    struct Row {
        std::string members;
        bool complete;
    };
    // Only the JSON value true marks the recording complete. Even then the answer is false for the
    // kind "onboarding" or the recorder "qa", both matched with exact case, which is why
    // "Onboarding" and "QA" give true.
    const std::vector<Row> rows = {
        {R"("sessionPlan":{"complete":true})", true},
        {R"("sessionPlan":{"complete":false})", false},
        {R"("sessionPlan":{"complete":"true"})", false},
        {R"("sessionPlan":{"complete":1})", false},
        {R"("sessionPlan":{})", false},
        {"", false},
        {R"("kind":"onboarding","sessionPlan":{"complete":true})", false},
        {R"("kind":"Onboarding","sessionPlan":{"complete":true})", true},
        {R"("recordedBy":"qa","sessionPlan":{"complete":true})", false},
        {R"("recordedBy":"QA","sessionPlan":{"complete":true})", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        // Built by hand instead of through withMembers, because the static form takes the raw
        // JSON. Both forms have to give the same answer for each row.
        const std::string text =
            R"({"participationId":"p")" + (row.members.empty() ? "" : "," + row.members) + "}";
        EXPECT_EQ(parseText(text).serverRecordingComplete(), row.complete);
        EXPECT_EQ(EnrollmentView::recordingComplete(JSONValue::parse(text)), row.complete);
    }
    // The static form needs no identity and does not throw: an object without a plan, or a reply
    // that is an array, is simply not complete.
    EXPECT_FALSE(EnrollmentView::recordingComplete(JSONValue::parse("{}")));
    EXPECT_FALSE(EnrollmentView::recordingComplete(
        JSONValue::parse(R"([{"sessionPlan":{"complete":true}}])")));
}

TEST(EnrollmentViewTest, StoredRecordingContext) {
    // With no context and no started attempt on the server, a client that has stored nothing is in
    // step, while a stored context matches nothing.
    const EnrollmentView fresh = withMembers("");
    EXPECT_TRUE(fresh.acceptsStoredRecordingContext(std::nullopt));
    EXPECT_FALSE(fresh.acceptsStoredRecordingContext("ctx"));

    // An attempt has started but the reply names no context, so having nothing stored is no longer
    // accepted.
    const EnrollmentView started = withMembers(R"("recordingAttemptStartedAtUnixMs":5)");
    EXPECT_FALSE(started.acceptsStoredRecordingContext(std::nullopt));

    // Once the server names a context, the stored one must equal it.
    const EnrollmentView bound = withMembers(R"("recordingContextId":"ctx")");
    EXPECT_TRUE(bound.acceptsStoredRecordingContext("ctx"));
    EXPECT_FALSE(bound.acceptsStoredRecordingContext("other"));
}

TEST(EnrollmentViewTest, ConsentKeyVersionsAndRefs) {
    struct Row {
        std::string members;
        std::string key;
    };
    // Both documents share one kind on purpose, to expose where results are grouped by kind and
    // where each document is kept.
    const std::string twoDocs =
        R"("documents":[{"kind":"terms","version":"1","bodyHash":"h1"},{"kind":"terms","version":"2","bodyHash":"h2"}])";
    // The key is identity, context and documents separated by colons, each document written as
    // kind:version:hash and joined by semicolons. A revision is added after "#" whenever it is
    // present, even if empty, so "p::" and "p::#" are different keys.
    const std::vector<Row> rows = {
        {"", "p::"},
        {R"("checkboxesRevision":"")", "p::#"},
        {R"("checkboxesRevision":"r2")", "p::#r2"},
        {twoDocs, "p::terms:1:h1;terms:2:h2"},
        {twoDocs + R"(,"recordingContextId":"c","checkboxesRevision":"r")",
         "p:c:terms:1:h1;terms:2:h2#r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        EXPECT_EQ(withMembers(row.members).consentContextKey(), row.key);
    }

    const EnrollmentView view = withMembers(twoDocs);
    // The map has one slot per kind and the later document wins, so version 1 is gone.
    EXPECT_EQ(view.consentVersions(), (std::map<std::string, std::string>{{"terms", "2"}}));
    // The list of references keeps both documents in reply order, so use it where each accepted
    // text matters.
    EXPECT_EQ(view.consentRefs(),
              (std::vector<ConsentDocumentRef>{{"terms", "1", "h1"}, {"terms", "2", "h2"}}));

    const ConsentDocumentRef ref{"terms", "1", "h1"};
    // Object keys are written in alphabetical order, whatever the order of the struct's fields.
    EXPECT_EQ(ref.toJSON().encoded(), R"({"bodyHash":"h1","kind":"terms","version":"1"})");
    EXPECT_EQ(ConsentDocumentRef::fromJSON(ref.toJSON()), ref);
    // References are decoded strictly, unlike the lenient texts of a view: a missing hash throws,
    // and so does the number 1 given as a version.
    EXPECT_THROW(
        ConsentDocumentRef::fromJSON(JSONValue::parse(R"({"kind":"terms","version":"1"})")),
        JSONParseError);
    EXPECT_THROW(ConsentDocumentRef::fromJSON(
                     JSONValue::parse(R"({"kind":"t","version":1,"bodyHash":"h"})")),
                 JSONParseError);
}

TEST(EnrollmentViewTest, GuideOutcomeLandsInTheView) {
    // The refused guide leaves a reason behind, and the onboarding status beside it is still read.
    const EnrollmentView invalid = withMembers(
        R"("kind":"onboarding","onboarding":{"status":"open","guide":{"downloadUrl":"https://x.example/v"}})");
    EXPECT_FALSE(invalid.onboardingGuide);
    EXPECT_EQ(invalid.onboardingGuideIgnoredReason, "download address not allowed");
    EXPECT_EQ(invalid.onboarding, (OnboardingStatus{std::nullopt, std::nullopt, "open"}));

    // A null guide under another kind leaves neither a guide nor a reason, so an absent reason
    // does not mean that a guide was accepted.
    const EnrollmentView notOnboarding =
        withMembers(R"("kind":"varirode","onboarding":{"guide":null})");
    EXPECT_FALSE(notOnboarding.onboardingGuide);
    EXPECT_FALSE(notOnboarding.onboardingGuideIgnoredReason);
}

}  // namespace
}  // namespace tolvane
