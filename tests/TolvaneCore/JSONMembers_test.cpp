/*
 * Checks how a JSON text's members are read: the text is parsed, the root taken as an object, and
 * one member requested as a required or optional value of a given type. A failed read throws
 * JSONMemberError, and outcome() turns the result into a word, so a table of rows can compare
 * successes and failures alike. The last test reads numbers and compares them exactly.
 */
#include "TolvaneCore/Json/JSONMembers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using namespace json_members;
using Reason = JSONMemberError::Reason;

// What one read of member "v" in `json` gives: "ok" or the failure's reason.
std::string outcome(const std::string& json, const std::function<void(const Object&)>& read) {
    try {
        // The parsed temporary lives to the end of this statement, so `read` may use members that
        // point into it.
        read(object(JSONValue::parse(json)));
        return "ok";
    } catch (const JSONMemberError& error) {
        // The key is empty when the root is no object, as no member was looked up yet. EXPECT is
        // needed because gtest's ASSERT macros don't compile in a function that returns a value.
        EXPECT_EQ(error.key, error.reason == Reason::notAnObject ? "" : "v") << json;
        switch (error.reason) {
            case Reason::notAnObject:
                return "notAnObject";
            case Reason::missing:
                return "missing";
            case Reason::wrongKind:
                return "wrongKind";
        }
    }
    // Matches no expected word, so a reason outside the three cases fails its row.
    return "?";
}

TEST(JSONMembers, RequiredAndOptionalReadsTellAbsentNullAndWrongKindApart) {
    const auto requiredInt = [](const Object& m) { requireInt(m, "v"); };
    const auto requiredString = [](const Object& m) { requireString(m, "v"); };
    const auto optionalInteger = [](const Object& m) { optionalInt(m, "v"); };
    const auto optionalObj = [](const Object& m) { optionalObject(m, "v"); };
    struct Row {
        const char* json;
        std::function<void(const Object&)> read;
        const char* expected;
    };
    // Null counts as absent for an optional read but as the wrong kind for a required one. An
    // integer read takes 2.0, whose value is whole, and refuses 1.5.
    const std::vector<Row> rows = {
        {"[1]", requiredInt, "notAnObject"},
        {"{}", requiredInt, "missing"},
        {R"({"v":null})", requiredInt, "wrongKind"},
        {R"({"v":"1"})", requiredInt, "wrongKind"},
        {R"({"v":1.5})", requiredInt, "wrongKind"},
        {R"({"v":2.0})", requiredInt, "ok"},
        {R"({"v":1})", requiredString, "wrongKind"},
        {R"({"v":""})", requiredString, "ok"},
        {"{}", optionalInteger, "ok"},
        {R"({"v":null})", optionalInteger, "ok"},
        {R"({"v":true})", optionalInteger, "wrongKind"},
        {R"({"v":null})", optionalObj, "ok"},
        {R"({"v":[]})", optionalObj, "wrongKind"},
    };
    for (const Row& row : rows) EXPECT_EQ(outcome(row.json, row.read), row.expected) << row.json;
}

TEST(JSONMembers, NumbersReadBackExactly) {
    // Held in a named value so that `m` stays usable after this statement.
    const JSONValue record = JSONValue::parse(R"({"a":0.1,"b":3,"c":1e300,"d":-0.000123})");
    const Object& m = object(record);
    // Exact comparison on purpose: the parser must round 0.1 to the same double as the C++
    // literal.
    EXPECT_EQ(requireDouble(m, "a"), 0.1);
    EXPECT_EQ(requireDouble(m, "b"), 3.0);
    EXPECT_EQ(requireDouble(m, "c"), 1e300);
    EXPECT_EQ(requireDouble(m, "d"), -0.000123);
    EXPECT_EQ(optionalInt(m, "b"), 3);
}

}  // namespace
}  // namespace tolvane
