/*
 * Tests how a questionnaire reply becomes a typed form, and how that form is stored and loaded
 * again. Small helpers wrap raw JSON fragments into a form and then into the reply envelope, so
 * that a test case spells out just the part it is about. A table pairs reply bodies with the
 * refusal code they must give, since one defect rejects the whole reply. Other tests cover number
 * literals kept as text, parsing from a JSON tree, very large input, and the stored layout, which
 * differs from the one the server sends.
 */
#include "TolvaneCore/Feedback/Questionnaire.hpp"

#include <gtest/gtest.h>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"

namespace tolvane {
namespace {

using Q = QuestionnaireQuestion;

// The fragment is pasted in as it stands, without escaping, so a caller can also pass broken JSON
// on purpose.
std::string reply(const std::string& document) {
    return R"({"success":true,"questionnaire":)" + document + "}";
}

// The version is text rather than an integer so that tests can send spellings such as 3.0, 3e0,
// null or a quoted "3".
std::string form(const std::string& questions, const std::string& version = "3") {
    return R"({"formVersion":)" + version + R"(,"intro":"Hello","questions":[)" + questions + "]}";
}

// A valid question with the id "r". Tests place it beside a faulty or unknown question, or repeat
// it to get a duplicate id.
const std::string ratingQ =
    R"({"id":"r","type":"rating","required":true,"prompt":"Rate","rating":{"max":5}})";

// Returns the refusal code, or "" when the reply parsed.
std::string refusal(const std::string& body) {
    // Only APIError is caught; an exception of another type escapes and fails the test that called
    // this.
    try {
        (void)Questionnaire::parseResponse(body);
        return "";
    } catch (const APIError& e) {
        // The refusal comes from reading the body, so the error must carry a code and none of the
        // fields that describe an HTTP failure.
        EXPECT_FALSE(e.httpStatus.has_value());
        EXPECT_FALSE(e.retryAfterSeconds.has_value());
        EXPECT_FALSE(e.details.has_value());
        return e.code;
    }
}

TEST(Questionnaire, ParsesEveryRuleKind) {
    const std::string body = reply(form(
        R"({"id":"n","type":"number","required":false,"prompt":"How many \"2.50\" \\ 7?","number":{"min":0.50,"max":1E+2,"integer":true}},)"
        R"({"id":"r","type":"rating","required":true,"prompt":"Rate","rating":{"max":10.0},"text":{"maxLength":"x"}},)"
        R"({"id":" t ","type":"text","required":true,"prompt":"","text":{"maxLength":2000}},)"
        R"({"id":"o","type":"options","required":true,"prompt":"Pick","options":[{"id":"1","label":"One"},{"id":"b","label":"Two","extra":3}]})",
        "30e-1"));
    // The version was sent as 30e-1, which is the whole number 3 and therefore accepted.
    const Questionnaire q = Questionnaire::parseResponse(body);
    EXPECT_EQ(q.formVersion, 3);
    EXPECT_EQ(q.intro, "Hello");
    ASSERT_EQ(q.questions.size(), 4u);
    // The limits stay as the text that was sent, 0.50 and 1E+2. The prompt holds an escaped quote,
    // a number and a backslash, so it also shows that digits inside a string are not taken for a
    // number literal.
    EXPECT_EQ(q.questions[0],
              (Q{"n", false, "How many \"2.50\" \\ 7?", Q::NumberRules{"0.50", "1E+2", true}}));
    // The expected question above is built without a type: type() follows from the kind of rules
    // the question holds.
    EXPECT_EQ(q.questions[0].type(), QuestionnaireType::number);
    // The maximum 10.0 becomes the integer 10. This question also carries a text member with a bad
    // maxLength, which is ignored because only the member matching the type is read.
    EXPECT_EQ(q.questions[1], (Q{"r", true, "Rate", Q::RatingRules{10}}));
    // Spaces around an id are kept and an empty prompt is allowed; both limits on text length are
    // inclusive, and 2000 is the upper one.
    EXPECT_EQ(q.questions[2], (Q{" t ", true, "", Q::TextRules{2000}}));
    // Unknown members of an option, such as extra here, are dropped.
    EXPECT_EQ(q.questions[3].rules, Q::Rules(Q::OptionsRules{{{"1", "One"}, {"b", "Two"}}}));
    EXPECT_EQ(q.questions[3].type(), QuestionnaireType::options);
}

// Questions are judged in the order sent, and the first defect decides the code. A rating with
// maximum 7 followed by an unknown required type gives invalid_response; the same two in reverse
// order give upgrade_required.
TEST(Questionnaire, RefusesTheWholeReplyOnAnyDefect) {
    struct Row {
        const char* name;
        std::string body;
        const char* code;  // "" = accepted
    };
    // The helpers below supply a question that is valid apart from the value under test. Each
    // closes the braces it opened, so the argument is just the value itself.
    auto num = [](const std::string& rules) {
        return reply(form(R"({"id":"n","type":"number","required":true,"prompt":"p","number":)" +
                          rules + "}"));
    };
    auto opts = [](const std::string& options) {
        return reply(form(R"({"id":"o","type":"options","required":true,"prompt":"p","options":)" +
                          options + "}"));
    };
    auto text = [](const std::string& max) {
        return reply(
            form(R"({"id":"t","type":"text","required":true,"prompt":"p","text":{"maxLength":)" +
                 max + "}}"));
    };
    auto rating = [](const std::string& max) {
        return reply(
            form(R"({"id":"r","type":"rating","required":true,"prompt":"p","rating":{"max":)" +
                 max + "}}"));
    };
    // The two lists share their first hundred questions, q0 to q99, and differ only by q100, so
    // the count is the sole reason for the second to be refused.
    std::string hundred, hundredOne;
    for (int i = 0; i < 101; ++i) {
        std::string q = R"({"id":"q)" + std::to_string(i) +
                        R"(","type":"rating","required":true,"prompt":"p","rating":{"max":5}})";
        // The comma goes in front of each question except the first, which keeps both lists valid
        // JSON.
        if (i < 100) hundred += (i ? "," : "") + q;
        hundredOne += (i ? "," : "") + q;
    }
    // Limits are tested on both sides: versions run from 1 to 2147483647, questions go up to 100,
    // text lengths from 1 to 2000, and a question needs at least two options. Minimum and maximum
    // are compared by value, so 1e2 against 99 is refused as 100 above 99, while -0 and 0 count as
    // equal. A null minimum means no minimum, yet a null integer flag is refused. An unknown type
    // is dropped when optional, but its id still takes part in the duplicate check. A malformed
    // number is refused even inside a member that is otherwise ignored.
    const std::vector<Row> rows{
        // form version
        {"version 3", reply(form("", "3")), ""},
        {"version 3.0", reply(form("", "3.0")), ""},
        {"version 3e0", reply(form("", "3e0")), ""},
        {"version max", reply(form("", "2147483647")), ""},
        {"version 0", reply(form("", "0")), "invalid_response"},
        {"version -1", reply(form("", "-1")), "invalid_response"},
        {"version 3.5", reply(form("", "3.5")), "invalid_response"},
        {"version 2^31", reply(form("", "2147483648")), "invalid_response"},
        {"version 1e400", reply(form("", "1e400")), "invalid_response"},
        {"version string", reply(form("", "\"3\"")), "invalid_response"},
        {"version null", reply(form("", "null")), "invalid_response"},
        {"version missing", reply(R"({"intro":"","questions":[]})"), "invalid_response"},
        {"intro missing", reply(R"({"formVersion":1,"questions":[]})"), "invalid_response"},
        {"intro number", reply(R"({"formVersion":1,"intro":5,"questions":[]})"),
         "invalid_response"},
        {"questions object", reply(R"({"formVersion":1,"intro":"","questions":{}})"),
         "invalid_response"},
        // question count
        {"100 questions", reply(form(hundred)), ""},
        {"101 questions", reply(form(hundredOne)), "invalid_response"},
        // envelope
        {"success false", R"({"success":false,"questionnaire":)" + form("") + "}",
         "invalid_response"},
        {"success string", R"({"success":"true","questionnaire":)" + form("") + "}",
         "invalid_response"},
        {"success missing", R"({"questionnaire":)" + form("") + "}", "invalid_response"},
        {"questionnaire missing", R"({"success":true})", "invalid_response"},
        {"extra envelope members", R"({"success":true,"x":[1],"questionnaire":)" + form("") + "}",
         ""},
        {"not an object", "[1]", "invalid_response"},
        {"not JSON", "{\"success\":true,", "invalid_response"},
        {"empty", "", "invalid_response"},
        // ids
        {"duplicate ids", reply(form(ratingQ + "," + ratingQ)), "invalid_response"},
        {"blank id",
         reply(form(
             R"({"id":" \n","type":"rating","required":true,"prompt":"p","rating":{"max":5}})")),
         "invalid_response"},
        {"padded id differs",
         reply(form(
             ratingQ +
             R"(,{"id":" r ","type":"rating","required":true,"prompt":"p","rating":{"max":5}})")),
         ""},
        {"required as string",
         reply(form(
             R"({"id":"r","type":"rating","required":"true","prompt":"p","rating":{"max":5}})")),
         "invalid_response"},
        {"prompt missing",
         reply(form(R"({"id":"r","type":"rating","required":true,"rating":{"max":5}})")),
         "invalid_response"},
        // unknown types
        {"unknown optional dropped",
         reply(form(R"({"id":"s","type":"slider","required":false},)" + ratingQ)), ""},
        {"unknown required", reply(form(R"({"id":"s","type":"slider","required":true})")),
         "upgrade_required"},
        {"capital Number is unknown",
         reply(form(R"({"id":"s","type":"Number","required":true,"prompt":"p","number":{}})")),
         "upgrade_required"},
        {"dropped id still counts",
         reply(form(R"({"id":"r","type":"slider","required":false},)" + ratingQ)),
         "invalid_response"},
        {"malformed before unknown",
         reply(form(
             R"({"id":"a","type":"rating","required":true,"prompt":"p","rating":{"max":7}},{"id":"s","type":"x","required":true})")),
         "invalid_response"},
        {"unknown before malformed",
         reply(form(
             R"({"id":"s","type":"x","required":true},{"id":"a","type":"rating","required":true,"prompt":"p","rating":{"max":7}})")),
         "upgrade_required"},
        // rating and text limits
        {"rating 5", rating("5"), ""},
        {"rating 7", rating("7"), "invalid_response"},
        {"rating missing max",
         reply(form(R"({"id":"r","type":"rating","required":true,"prompt":"p","rating":{}})")),
         "invalid_response"},
        {"text 1", text("1"), ""},
        {"text 2000", text("2000"), ""},
        {"text 0", text("0"), "invalid_response"},
        {"text 2001", text("2001"), "invalid_response"},
        // options
        {"one option", opts(R"([{"id":"a","label":"A"}])"), "invalid_response"},
        {"duplicate option ids", opts(R"([{"id":"a","label":"A"},{"id":"a","label":"B"}])"),
         "invalid_response"},
        {"blank option id", opts(R"([{"id":" ","label":"A"},{"id":"a","label":"B"}])"),
         "invalid_response"},
        {"option without label", opts(R"([{"id":"a"},{"id":"b","label":"B"}])"),
         "invalid_response"},
        {"option id number", opts(R"([{"id":1,"label":"A"},{"id":"b","label":"B"}])"),
         "invalid_response"},
        {"same option id in two questions",
         reply(form(
             R"({"id":"o1","type":"options","required":true,"prompt":"p","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]},)"
             R"({"id":"o2","type":"options","required":true,"prompt":"p","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})")),
         ""},
        // number rules
        {"number empty rules", num("{}"), ""},
        {"number rules missing",
         reply(form(R"({"id":"n","type":"number","required":true,"prompt":"p"})")),
         "invalid_response"},
        {"number rules 5", num("5"), "invalid_response"},
        {"min string", num(R"({"min":"1"})"), "invalid_response"},
        {"min null", num(R"({"min":null,"max":2})"), ""},
        {"min equals max", num(R"({"min":2,"max":2})"), ""},
        {"min above max", num(R"({"min":2,"max":1.5})"), "invalid_response"},
        {"negative min above max", num(R"({"min":-1,"max":-2})"), "invalid_response"},
        {"exponent min above max", num(R"({"min":1e2,"max":99})"), "invalid_response"},
        {"-0 and 0", num(R"({"min":-0,"max":0})"), ""},
        {"min 1e400", num(R"({"min":1e400})"), "invalid_response"},
        {"integer string", num(R"({"integer":"true"})"), "invalid_response"},
        {"integer 1", num(R"({"integer":1})"), "invalid_response"},
        {"integer null", num(R"({"integer":null})"), "invalid_response"},
        // number literals anywhere
        {"literal 01", num(R"({"min":01})"), "invalid_response"},
        {"literal 1.", num(R"({"min":1.})"), "invalid_response"},
        {"literal .5", num(R"({"min":.5})"), "invalid_response"},
        {"literal -", num(R"({"min":-})"), "invalid_response"},
        {"literal +1", num(R"({"min":+1})"), "invalid_response"},
        {"literal 1e", num(R"({"min":1e})"), "invalid_response"},
        {"literal in ignored member",
         reply(R"({"formVersion":1,"intro":"","questions":[],"x":[01]})"), "invalid_response"},
        {"number as key", reply(R"({"formVersion":1,"intro":"","questions":[],"x":{1: 2}})"),
         "invalid_response"},
        {"number as key with space",
         reply(R"({"formVersion":1,"intro":"","questions":[],"x":{1 : 2}})"), "invalid_response"},
        {"unterminated string", reply(R"({"formVersion":1,"intro":"abc)"), "invalid_response"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row name
    // tells which one failed.
    for (const auto& row : rows) {
        EXPECT_EQ(refusal(row.body), row.code) << row.name;
    }
}

TEST(Questionnaire, DropsOptionalUnknownQuestionsAndKeepsTheRest) {
    auto q = Questionnaire::parseResponse(
        reply(form(R"({"id":"s","type":"slider","required":false},)" + ratingQ)));
    // The table shows only that such a reply is accepted; this checks that the unknown question is
    // gone and the known one remains.
    ASSERT_EQ(q.questions.size(), 1u);
    EXPECT_EQ(q.questions[0].id, "r");
}

TEST(Questionnaire, KeepsNumberLiteralsExactlyAsSent) {
    // This overload takes the bare form, without the success envelope that parseResponse expects.
    auto q = Questionnaire::parse(std::string_view(
        R"({"formVersion":1,"intro":"","questions":[{"id":"n","type":"number","required":true,"prompt":"p","number":{"min":-0,"max":12345678901234567890.000e-3}}]})"));
    const auto& rules = std::get<Q::NumberRules>(q.questions.at(0).rules);
    // A trip through a double would lose the spelling: the maximum has twenty digits before the
    // point, more than a double can hold, and its trailing zeros would vanish.
    EXPECT_EQ(rules.min, "-0");
    EXPECT_EQ(rules.max, "12345678901234567890.000e-3");
    // The integer flag is absent from the rules and reads as false.
    EXPECT_FALSE(rules.integer);
}

TEST(Questionnaire, ParsesATreeThroughTheSameLiteralRules) {
    // The version is given as the double 4.0, so the tree has no original text for it; it must
    // still come out as the integer 4.
    JSONValue tree = JSONValue::Object{
        {"formVersion", JSONValue(4.0)},
        {"intro", "i"},
        {"questions",
         JSONValue::Array{JSONValue::Object{{"id", "t"},
                                            {"type", "text"},
                                            {"required", false},
                                            {"prompt", "p"},
                                            {"text", JSONValue::Object{{"maxLength", 20}}}}}}};
    auto q = Questionnaire::parse(tree);
    EXPECT_EQ(q.formVersion, 4);
    EXPECT_EQ(q.questions.at(0).rules, Q::Rules(Q::TextRules{20}));
}

TEST(Questionnaire, SurvivesAHugeHostileReply) {
    // Near the 16 MiB reply limit: deep nesting, a long literal and a long
    // string must be refused or parsed, never crash.
    std::string deep(10'000'000, '[');
    // The ten million brackets are never closed. A parser that recursed once per bracket without a
    // depth limit would run out of stack here.
    EXPECT_EQ(refusal(deep), "invalid_response");
    // The literal is a 1 followed by eight million zeros. Its grammar is valid, so it has to be
    // refused for its size.
    std::string longNumber =
        reply(form(R"({"id":"n","type":"number","required":true,"prompt":"p","number":{"min":1)" +
                   std::string(8'000'000, '0') + "}}"));
    EXPECT_EQ(refusal(longNumber), "invalid_response");  // 1e8000000 is not a finite double
    std::string longText = reply(R"({"formVersion":1,"intro":")" + std::string(15'000'000, 'x') +
                                 R"(","questions":[]})");
    // Fifteen million characters plus the envelope stay below 16 MiB, which is 16777216 bytes, so
    // this reply is legitimate and must parse in full.
    EXPECT_EQ(Questionnaire::parseResponse(longText).intro.size(), 15'000'000u);
}

// The stored layout is not the server's: there is no type member, and the rules sit under the name
// of their kind.
TEST(Questionnaire, StoredFormRoundTripsAndRefusesBadShapes) {
    const Questionnaire q = Questionnaire::parseResponse(reply(form(
        R"({"id":"n","type":"number","required":false,"prompt":"p","number":{"max":0.50}},)" +
        ratingQ +
        R"(,{"id":"o","type":"options","required":true,"prompt":"Pick","options":[{"id":"1","label":"One"},{"id":"b","label":"Two"}]})")));
    const JSONValue stored = q.storedJSON();
    // The number limit is stored as the string "0.50" to keep its spelling, the integer flag is
    // written out although the reply left it out, and the missing minimum is omitted. Members are
    // in alphabetical order, while questions and options keep the order they were sent in.
    EXPECT_EQ(
        stored.encoded(),
        R"({"formVersion":3,"intro":"Hello","questions":[)"
        R"({"id":"n","prompt":"p","required":false,"rules":{"number":{"integer":false,"max":"0.50"}}},)"
        R"({"id":"r","prompt":"Rate","required":true,"rules":{"rating":{"max":5}}},)"
        R"({"id":"o","prompt":"Pick","required":true,"rules":{"options":{"_0":[{"id":"1","label":"One"},{"id":"b","label":"Two"}]}}}]})");
    // Going through the encoded text, not just the tree, shows that nothing is lost in the bytes
    // that would be saved.
    EXPECT_EQ(Questionnaire::fromStoredJSON(JSONValue::parse(stored.encoded())), q);

    // The bad rules hold no kind, two kinds, a number without its integer flag, a maximum given as
    // text, and an unknown kind; the last entry has a version given as text. Empty number rules
    // are fine in a reply but not here, because storing always writes the flag.
    for (
        const char* bad : {
            R"({"formVersion":1,"intro":"","questions":[{"id":"a","prompt":"","required":true,"rules":{}}]})",
            R"({"formVersion":1,"intro":"","questions":[{"id":"a","prompt":"","required":true,"rules":{"rating":{"max":5},"text":{"maxLength":3}}}]})",
            R"({"formVersion":1,"intro":"","questions":[{"id":"a","prompt":"","required":true,"rules":{"number":{}}}]})",
            R"({"formVersion":1,"intro":"","questions":[{"id":"a","prompt":"","required":true,"rules":{"rating":{"max":"5"}}}]})",
            R"({"formVersion":1,"intro":"","questions":[{"id":"a","prompt":"","required":true,"rules":{"slider":{}}}]})",
            R"({"formVersion":"1","intro":"","questions":[]})",
        }) {
        // Each entry is valid JSON, so the exception has to come from the check of the shape. A
        // bad stored form raises FeedbackDecodingError, whereas a bad reply raises APIError.
        EXPECT_THROW(Questionnaire::fromStoredJSON(JSONValue::parse(bad)), FeedbackDecodingError)
            << bad;
    }
}

}  // namespace
}  // namespace tolvane
