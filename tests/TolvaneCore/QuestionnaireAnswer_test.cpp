/*
 * Checks the two JSON forms of a questionnaire answer. The wire form writes numbers canonically
 * and refuses text that is not a decimal. The stored form tags the value with its kind and keeps a
 * number's spelling, so it can be read back as an equal answer. Both forms are also parsed again
 * with JSONValue, which shows that the escaping is reversible and not merely equal to an expected
 * string.
 */
#include "TolvaneCore/Feedback/QuestionnaireAnswer.hpp"

#include <gtest/gtest.h>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"

namespace tolvane {
namespace {

using A = QuestionnaireAnswer;

TEST(QuestionnaireAnswer, EncodesTheWireObjectByteForByte) {
    struct Row {
        A answer;
        std::string wire;
    };
    // Numbers lose trailing zeros and carry the rest as an exponent: "-12.340e-2" is 12340 with
    // five decimal places, then 1234 with four, hence -1234e-4. Option "42" stays a quoted string
    // although it looks numeric.
    const std::vector<Row> rows{
        {{"q7", A::Rating{10}}, R"({"questionId":"q7","value":10})"},
        {{"q1", A::Number{"2.50"}}, R"({"questionId":"q1","value":25e-1})"},
        {{"q1", A::Number{"2.5"}}, R"({"questionId":"q1","value":25e-1})"},
        {{"q1", A::Number{"25e-1"}}, R"({"questionId":"q1","value":25e-1})"},
        {{"q1", A::Number{"100"}}, R"({"questionId":"q1","value":1e2})"},
        {{"q1", A::Number{"1.5E3"}}, R"({"questionId":"q1","value":15e2})"},
        {{"q1", A::Number{"-12.340e-2"}}, R"({"questionId":"q1","value":-1234e-4})"},
        {{"q1", A::Number{"007"}}, R"({"questionId":"q1","value":7})"},
        {{"q1", A::Number{"+5"}}, R"({"questionId":"q1","value":5})"},
        {{"q1", A::Number{"5."}}, R"({"questionId":"q1","value":5})"},
        {{"q1", A::Number{".5"}}, R"({"questionId":"q1","value":5e-1})"},
        {{"q1", A::Number{"0.0"}}, R"({"questionId":"q1","value":0})"},
        {{"q1", A::Number{"0.000"}}, R"({"questionId":"q1","value":0})"},
        {{"q1", A::Number{"-0"}}, R"({"questionId":"q1","value":0})"},
        {{"o", A::Option{"42"}}, R"({"questionId":"o","value":"42"})"},
        {{"a\"b\\c", A::Text{"x"}}, R"({"questionId":"a\"b\\c","value":"x"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wire);  // each wire form names its row
        EXPECT_EQ(row.answer.encodedForWire(), row.wire);
        // Every wire object is JSON whose id decodes back unchanged.
        auto decoded = JSONValue::parse(row.answer.encodedForWire());
        EXPECT_EQ(decoded["questionId"]->stringValue(), row.answer.questionId);
    }
}

TEST(QuestionnaireAnswer, TextSurvivesEscapingUnchanged) {
    // Mixes quotes, a backslash, control characters and two- and four-byte UTF-8. JSON forbids raw
    // control characters in strings, so \n, \t and \x01 must be escaped on the way out.
    const std::string text = "say \"hi\"\\ \n\ttab, caf\xC3\xA9 \xF0\x9F\x8E\xAE \x01";
    A answer{"t", A::Text{text}};
    auto decoded = JSONValue::parse(answer.encodedForWire());
    EXPECT_EQ(decoded["value"]->stringValue(), text);
}

TEST(QuestionnaireAnswer, RefusesNumberTextsThatAreNotDecimals) {
    // Nothing is trimmed or localised here: outer spaces and a decimal comma are refused. "1e400"
    // is well formed but too large.
    for (const char* text : {"abc", "", "1e400", " 5", "5 ", "1,5", "0x1"}) {
        try {
            (void)A{"q", A::Number{text}}.encodedForWire();
            ADD_FAILURE() << "encoded " << text;
        } catch (const APIError& e) {
            EXPECT_EQ(e, APIError("invalid_request")) << text;
        }
    }
}

TEST(QuestionnaireAnswer, StoredFormKeepsTheSpellingAndRefusesBadShapes) {
    for (const A& answer : {A{"n", A::Number{"2.50"}}, A{"r", A::Rating{4}},
                            A{"t", A::Text{"x\ny"}}, A{"o", A::Option{"7"}}}) {
        EXPECT_EQ(A::fromStoredJSON(JSONValue::parse(answer.storedJSON().encoded())), answer);
    }
    const A stored{"n", A::Number{"2.50"}};
    // The spelling "2.50" survives in storage, whereas the wire form of the same answer has 25e-1.
    EXPECT_EQ(stored.storedJSON().encoded(),
              R"({"questionId":"n","value":{"number":{"_0":"2.50"}}})");
    // In order: no kind, two kinds, a kind without its payload, no question id, no value, a rating
    // given as a string, a text given as a number, and an unknown kind.
    for (const char* bad :
         {R"({"questionId":"n","value":{}})",
          R"({"questionId":"n","value":{"number":{"_0":"1"},"text":{"_0":"x"}}})",
          R"({"questionId":"n","value":{"number":{}}})", R"({"value":{"number":{"_0":"1"}}})",
          R"({"questionId":"n"})", R"({"questionId":"n","value":{"rating":{"_0":"4"}}})",
          R"({"questionId":"n","value":{"text":{"_0":4}}})",
          R"({"questionId":"n","value":{"slider":{"_0":"4"}}})"}) {
        EXPECT_THROW(A::fromStoredJSON(JSONValue::parse(bad)), FeedbackDecodingError) << bad;
    }
}

}  // namespace
}  // namespace tolvane
