/*
 * Pins down JSONValue from text to value and back: typed readers, parsing, encoding, equality and
 * hashing. Strict readers return nothing for another kind, while the lenient ones convert what
 * they can and otherwise fall back to 0, false or an empty string. Parsing sorts numbers into
 * integer and floating kinds, and encoding must keep that difference, since equality treats 1 and
 * 1.0 as different. Strings compare by canonical equivalence, which also governs key lookup and
 * hashes. Most tests are tables whose rows name themselves through SCOPED_TRACE.
 */
#include "TolvaneCore/Json/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvane {
namespace {

// Parses an object and looks up "v", so the readers are tried on a value that came through the
// parser and arrives as an optional, the form optString and optBool take.
std::optional<JSONValue> member(const std::string& json) { return JSONValue::parse(json)["v"]; }

TEST(JSONValueAccessors, IntegerReaders) {
    struct Row {
        std::string json;  // the value of member "v"
        std::optional<std::int64_t> int64Value;
        std::int64_t optInt64;
        std::string optString;
    };
    // int64Value takes numbers with a whole value in range; optInt64 also reads decimal text after
    // trimming spaces and tabs, but not a newline, so "7\n" gives 0. 1e19 exceeds the int64
    // maximum of about 9.22e18 and gives 0 rather than a clamped value, whereas the double
    // -9.2233720368547758e18 is exactly -2^63 and fits. optString keeps text untrimmed and gives
    // "" for null and containers.
    const std::vector<Row> rows = {
        {R"(7)", 7, 7, "7"},
        {R"("7")", std::nullopt, 7, "7"},
        {R"(" 7\t")", std::nullopt, 7, " 7\t"},
        {R"("7\n")", std::nullopt, 0, "7\n"},
        {R"("\u00a07\u3000")", std::nullopt, 7, "\u00a07\u3000"},  // Zs separators trim too
        {R"(3.0)", 3, 3, "3.0"},
        {R"(3.5)", std::nullopt, 0, "3.5"},
        {R"(1e19)", std::nullopt, 0, "1e+19"},
        {R"(-9.2233720368547758e18)", std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::min(), "-9.223372036854776e+18"},
        {R"("+12")", std::nullopt, 12, "+12"},
        {R"("-12")", std::nullopt, -12, "-12"},
        {R"("+")", std::nullopt, 0, "+"},
        {R"("")", std::nullopt, 0, ""},
        {R"("1 2")", std::nullopt, 0, "1 2"},
        {R"("+-1")", std::nullopt, 0, "+-1"},
        {R"("1.0")", std::nullopt, 0, "1.0"},
        {R"("1e3")", std::nullopt, 0, "1e3"},
        {R"("\uff17")", std::nullopt, 0, "\uff17"},  // full-width 7 is no ASCII digit
        {R"("9223372036854775807")", std::nullopt, std::numeric_limits<std::int64_t>::max(),
         "9223372036854775807"},
        {R"("-9223372036854775808")", std::nullopt, std::numeric_limits<std::int64_t>::min(),
         "-9223372036854775808"},
        {R"("9223372036854775808")", std::nullopt, 0, "9223372036854775808"},
        {R"(true)", std::nullopt, 0, "true"},
        {R"(false)", std::nullopt, 0, "false"},
        {R"(null)", std::nullopt, 0, ""},
        {R"([1])", std::nullopt, 0, ""},
        {R"({"a":1})", std::nullopt, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        const std::optional<JSONValue> v = member(R"({"v":)" + row.json + "}");
        // Stops the test here, because the lines below dereference the optional.
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->int64Value(), row.int64Value);
        EXPECT_EQ(v->optInt64(), row.optInt64);
        EXPECT_EQ(JSONValue::optString(v), row.optString);
    }
    // A missing member reads the same as a null one.
    EXPECT_EQ(JSONValue::optString(std::nullopt), "");
}

TEST(JSONValueAccessors, BoolReaders) {
    struct Row {
        std::string json;
        std::optional<bool> boolValue;
        bool optBool;
    };
    // The lenient reader accepts the word "true" in the letter cases listed but doesn't trim, so "
    // true" is false. The number 1 and the string "1" don't count as true either.
    const std::vector<Row> rows = {
        {R"(true)", true, true},
        {R"(false)", false, false},
        {R"("TRUE")", std::nullopt, true},
        {R"("True")", std::nullopt, true},
        {R"("true")", std::nullopt, true},
        {R"(" true")", std::nullopt, false},
        {R"("yes")", std::nullopt, false},
        {R"("1")", std::nullopt, false},
        {R"(1)", std::nullopt, false},
        {R"(null)", std::nullopt, false},
        {R"([true])", std::nullopt, false},
        {R"({})", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        const std::optional<JSONValue> v = member(R"({"v":)" + row.json + "}");
        EXPECT_EQ(v->boolValue(), row.boolValue);
        EXPECT_EQ(JSONValue::optBool(v), row.optBool);
    }
    EXPECT_FALSE(JSONValue::optBool(std::nullopt));
}

TEST(JSONValueAccessors, StringAndContainerReaders) {
    // Trimming here also removes line breaks and U+2028, unlike the integer reader, and leaves the
    // inner space alone. stringValue returns the text untouched, so blank text is still a string
    // there but nothing to nonBlankString.
    const JSONValue words(" \n a b\u2028\t");
    EXPECT_EQ(words.nonBlankString(), "a b");
    EXPECT_EQ(words.stringValue(), " \n a b\u2028\t");
    const JSONValue blank(" \t\r\n\u3000");
    EXPECT_EQ(blank.nonBlankString(), std::nullopt);
    EXPECT_EQ(blank.stringValue(), " \t\r\n\u3000");
    EXPECT_EQ(JSONValue("").stringValue(), "");
    EXPECT_EQ(JSONValue(7).stringValue(), std::nullopt);
    EXPECT_EQ(JSONValue(7).nonBlankString(), std::nullopt);

    const JSONValue object = JSONValue::parse(R"({"a":null,"b":[1,2]})");
    // A member holding null is present, while an absent key gives nullopt; callers can tell the
    // two apart. ASSERT guards the dereference that follows.
    ASSERT_TRUE(object["a"].has_value());
    EXPECT_TRUE(object["a"]->isNull());
    EXPECT_EQ(object["c"], std::nullopt);
    EXPECT_EQ(object["b"]->arrayValue(), (JSONValue::Array{1, 2}));
    EXPECT_EQ(object.objectValue()->size(), 2u);
    EXPECT_EQ(object.arrayValue(), std::nullopt);
    EXPECT_EQ(object["b"]->objectValue(), std::nullopt);
    // Looking up a key on an array or a string gives nullopt instead of throwing.
    EXPECT_EQ(JSONValue::parse("[1]")["a"], std::nullopt);
    EXPECT_EQ(JSONValue("a")["a"], std::nullopt);
    // A key is found by canonical equivalence, like any string comparison.
    EXPECT_EQ(JSONValue::parse(R"({"e\u0301":1})")["\u00e9"], JSONValue(1));
}

TEST(JSONValueParse, KindsOfNumbers) {
    struct Row {
        std::string text;
        JSONValue::Kind kind;
    };
    // Integer literals keep the integer kind up to both ends of int64 and become floating numbers
    // one step beyond. 1.0 is a number despite its whole value, because the spelling decides the
    // kind.
    const std::vector<Row> rows = {
        {"9223372036854775807", JSONValue::Kind::integer},
        {"-9223372036854775808", JSONValue::Kind::integer},
        {"9223372036854775808", JSONValue::Kind::number},
        {"-9223372036854775809", JSONValue::Kind::number},
        {"18446744073709551616", JSONValue::Kind::number},
        {"1.0", JSONValue::Kind::number},
        {"0", JSONValue::Kind::integer},
        {"true", JSONValue::Kind::boolean},
        {"null", JSONValue::Kind::null},
        {"\"1\"", JSONValue::Kind::string},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(JSONValue::parse(row.text).kind(), row.kind);
    }
    const JSONValue twoTo63 = JSONValue::parse("9223372036854775808");
    EXPECT_EQ(twoTo63, JSONValue(9223372036854775808.0));
    EXPECT_EQ(twoTo63.int64Value(), std::nullopt);  // 2^63 is one past the int64 range
}

TEST(JSONValueParse, RefusesHostileText) {
    // Each text must end in JSONParseError. The long bracket runs check that deep nesting is
    // refused by an exception instead of exhausting the stack, even when the brackets balance. The
    // last two pass an explicit length, since a plain literal would end at the NUL and hide the
    // trailing bytes.
    const std::vector<std::string> texts = {
        "",
        " ",
        "{",
        R"({"a":)",
        R"({"a":1,)",
        R"(["abc)",
        R"("\u12)",
        "tru",
        "[1,]",
        "{\"a\" 1}",
        "1 2",
        "NaN",
        "Infinity",
        "1e400",
        "-1e400",
        "01",
        "'a'",
        "/* c */ 1",
        "\"a\tb\"",              // raw control character in a string
        "\"\xC3\"",              // truncated two-byte sequence
        "\"\xC0\xAF\"",          // overlong "/"
        "\"\xED\xA0\x80\"",      // UTF-8-encoded surrogate
        "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
        "\"\xFF\"",
        "{\"\x80\":1}",    // bad byte in a key
        "[\xE2\x80\xA8]",  // bare U+2028 outside a string
        R"("\ud800")",     // lone high surrogate escape
        R"("\udc00x")",    // lone low surrogate escape
        std::string(200 * 1024, '['),
        std::string(200 * 1024, '[') + std::string(200 * 1024, ']'),
        std::string("[1]\0", 4),
        std::string("{\"a\":1}\0{", 9),
    };
    for (const std::string& text : texts) {
        // Cut to 40 bytes because some texts run to hundreds of kilobytes.
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(JSONValue::parse(text), JSONParseError);
    }
}

TEST(JSONValueParse, NestingCap) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The cap is inclusive: maximumDepth levels parse, one more is refused.
    EXPECT_NO_THROW(JSONValue::parse(nested(JSONValue::maximumDepth)));
    EXPECT_THROW(JSONValue::parse(nested(JSONValue::maximumDepth + 1)), JSONParseError);
    std::string objects;
    // The `<=` opens maximumDepth + 1 objects, matching the closing braces added below, so depth
    // is the sole reason to refuse the text.
    for (int i = 0; i <= JSONValue::maximumDepth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(JSONValue::maximumDepth + 1, '}');
    EXPECT_THROW(JSONValue::parse(objects), JSONParseError);
}

TEST(JSONValueParse, ReadsWhatItIsGiven) {
    const JSONValue value =
        JSONValue::parse("\xEF\xBB\xBF {\"s\":\"a\\u0000b\\ud83d\\ude00\\/\",\"a\":1,\"a\":2} ");
    // The length 8 counts a, NUL, b, four emoji bytes and the slash; without it the string would
    // stop at the NUL.
    EXPECT_EQ(value["s"]->stringValue(), std::string("a\0b\xF0\x9F\x98\x80/", 8));
    EXPECT_EQ(value["a"], JSONValue(2));  // a repeated key keeps its last value
    EXPECT_EQ(JSONValue::parse("\"x\"").stringValue(), "x");
}

TEST(JSONValueEncode, SortedCompactAndPretty) {
    const JSONValue value =
        JSONValue::parse(R"({"b":[1,2.5,{}],"a":{"d":null,"c":true},"e":[],"f":"x/\"y\"\n"})");
    // Keys come out sorted whatever their order in the input, arrays keep theirs, and a slash
    // isn't escaped.
    EXPECT_EQ(value.encoded(),
              R"({"a":{"c":true,"d":null},"b":[1,2.5,{}],"e":[],"f":"x/\"y\"\n"})");
    // Empty containers stay on one line even in pretty form.
    EXPECT_EQ(value.encoded(true),
              "{\n"
              "  \"a\": {\n"
              "    \"c\": true,\n"
              "    \"d\": null\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    {}\n"
              "  ],\n"
              "  \"e\": [],\n"
              "  \"f\": \"x/\\\"y\\\"\\n\"\n"
              "}");
    EXPECT_EQ(JSONValue::parse(value.encoded(true)), value);
}

TEST(JSONValueEncode, NumbersAndStringsRoundTrip) {
    // A whole double is written with ".0" or an exponent, as in "2.0"; written as "2" it would
    // come back as an integer. Control characters below 0x20 are escaped, while 0x7F and valid
    // UTF-8 pass through raw.
    const std::vector<std::pair<JSONValue, std::string>> rows = {
        {JSONValue(2.0), "2.0"},
        {JSONValue(-0.0), "-0.0"},
        {JSONValue(0.1), "0.1"},
        {JSONValue(1e19), "1e+19"},
        {JSONValue(123456789012345.0), "123456789012345.0"},
        {JSONValue(1e-7), "1e-07"},
        {JSONValue(0.0001), "0.0001"},
        {JSONValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {JSONValue("\x01\x1f\x7f\xC3\xA9"), "\"\\u0001\\u001f\x7f\xC3\xA9\""},
    };
    for (const auto& [value, text] : rows) {
        SCOPED_TRACE(text);
        // The text comparison is what catches a lost minus sign on -0.0, since equality treats
        // both zeros as the same.
        EXPECT_EQ(value.encoded(), text);
        const JSONValue back = JSONValue::parse(text);
        EXPECT_EQ(back, value);
        EXPECT_EQ(back.kind(), value.kind());
    }
    // Hard cases for number text: 0.1 + 0.2 needs 17 significant digits, and the next two are the
    // smallest and largest positive finite doubles.
    for (const double d : {0.1 + 0.2, 5e-324, 1.7976931348623157e308, 1.0 / 3.0}) {
        EXPECT_EQ(JSONValue::parse(JSONValue(d).encoded()), JSONValue(d));
    }
}

TEST(JSONValueEncode, RefusesWhatJSONCannotCarry) {
    // JSON has no spelling for infinity or NaN, so encoding throws, also for a value inside an
    // array and in pretty form. Building such a value is allowed; the error comes from encoded().
    EXPECT_THROW(JSONValue(std::numeric_limits<double>::infinity()).encoded(), JSONEncodeError);
    EXPECT_THROW(JSONValue(JSONValue::Array{std::nan("")}).encoded(true), JSONEncodeError);
    // Bytes that are no UTF-8 would come back as a text no reader accepts.
    EXPECT_THROW(JSONValue("\xFF").encoded(), JSONEncodeError);
    EXPECT_THROW(JSONValue(JSONValue::Object{{"\xC3", 1}}).encoded(), JSONEncodeError);
}

TEST(JSONValueEquality, CasesPayloadsAndHashes) {
    struct Row {
        JSONValue a;
        JSONValue b;
        bool equal;
    };
    // The kind takes part in equality, so 1 differs from 1.0, null from false, and an empty array
    // from an empty object. Array order matters and member order doesn't. Composed and decomposed
    // forms of a character are equal, both as strings and as keys.
    const std::vector<Row> rows = {
        {JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"), false},
        {JSONValue::parse(R"({"a":1,"b":[true]})"), JSONValue::parse(R"({"b":[true],"a":1})"),
         true},
        {JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":1,"b":2})"), false},
        {JSONValue(1), JSONValue(1.0), false},
        {JSONValue(0.0), JSONValue(-0.0), true},
        {JSONValue(), JSONValue(false), false},
        {JSONValue("\u00e9"), JSONValue("e\u0301"), true},
        {JSONValue("K"), JSONValue("\u212a"), true},  // KELVIN SIGN is canonically K
        {JSONValue("\u00e9"), JSONValue("e"), false},
        {JSONValue(JSONValue::Object{{"\u00e9", 1}}), JSONValue(JSONValue::Object{{"e\u0301", 1}}),
         true},
        {JSONValue(JSONValue::Object{{"\u00e9", 1}}), JSONValue(JSONValue::Object{{"e\u0301", 2}}),
         false},
        {JSONValue(JSONValue::Array{}), JSONValue(JSONValue::Object{}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.a.encoded() + " vs " + row.b.encoded());
        EXPECT_EQ(row.a == row.b, row.equal);
        // Equality must hold both ways round; a comparison that walked just the left side's
        // members could pass one direction and fail the other.
        EXPECT_EQ(row.b == row.a, row.equal);
        // Equal values must share a hash or unordered containers break. Unequal ones may collide,
        // so they aren't checked.
        if (row.equal) {
            EXPECT_EQ(row.a.hash(), row.b.hash());
        }
    }
    const std::unordered_set<JSONValue> set = {JSONValue(1), JSONValue(1.0), JSONValue("1"),
                                               JSONValue("\u00e9"), JSONValue("e\u0301")};
    // Five go in and four remain: the two spellings of é merge, while 1, 1.0 and "1" stay apart.
    EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace tolvane
