/*
 * Pins the exact text the JSON writer produces and the limits the reader keeps. The writer's
 * results are compared as whole strings, so a change in number format, escaping or member order
 * fails. The reader feeds a builder that only counts, and its tallies tell how much was delivered
 * before an error.
 */
#include "HostKit/Json/JSONWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostKit/Json/JSONReader.hpp"

namespace tolvane {
namespace {

TEST(JSONWriter, NumberText) {
    // Whole values stay positional with ".0" through 2^53, 9007199254740992.0; the next double,
    // 2^53 + 2, takes exponent form. At the small end 0.0001 stays positional and 0.00001 becomes
    // 1e-05.
    const std::vector<std::pair<double, std::string>> rows = {
        {2.0, "2.0"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9007199254740994.0, "9.007199254740994e+15"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(JSONWriter::numberText(value), text);
        // NaN never equals itself, so only finite rows are read back. Since -0.0 == 0.0, the sign
        // of zero is held by the text comparison alone.
        if (std::isfinite(value)) {
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        }
    }
}

TEST(JSONWriter, UnsortedStreamingAndRefusals) {
    JSONWriter writer;
    writer.beginObject();
    writer.key("z");
    writer.integer(1);
    writer.key("a");
    writer.beginArray();
    writer.string("\"\\/\b\f\n\r\t\x01");
    writer.null();
    writer.boolean(false);
    writer.endArray();
    writer.endObject();
    // Member order is the caller's; only control characters, quote and
    // backslash are escaped.
    EXPECT_EQ(writer.text(), R"({"z":1,"a":["\"\\/\b\f\n\r\t\u0001",null,false]})");

    JSONWriter bad;
    // numberText spells NaN as "nan", but JSON has no such literal, so number throws.
    EXPECT_THROW(bad.number(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it.
    EXPECT_THROW(bad.string("\xC3("), std::invalid_argument);
}

// Counts the events the reader delivers.
class Counter final : public JSONBuilder {
public:
    void null() override { ++values; }
    void boolean(bool) override { ++values; }
    void integer(std::int64_t) override { ++values; }
    void number(double) override { ++values; }
    void string(std::string&&) override { ++values; }
    void beginArray() override { ++containers; }
    void endArray() override {}
    void beginObject() override { ++containers; }
    void key(std::string&&) override {}
    void endObject() override {}
    int values = 0;
    // Counted on opening, so an array the input never closes still counts.
    int containers = 0;
};

TEST(JSONReader, StopsAtTheDepthCap) {
    Counter counter;
    // The object and its array reach the cap of 2 exactly and are accepted; the key is not among
    // the five values.
    JSONReader::read(R"({"a":[1,"x",null,true,2.5]})", counter, 2);
    EXPECT_EQ(counter.values, 5);
    EXPECT_EQ(counter.containers, 2);

    Counter deep;
    try {
        JSONReader::read(std::string(100000, '['), deep, 3);
        FAIL() << "no error";
    } catch (const JSONReadError&) {
        EXPECT_EQ(deep.containers, 3);  // nothing past the cap reached the builder
    }
    Counter truncated;
    try {
        JSONReader::read(R"({"a":[1,)", truncated, 8);
        FAIL() << "no error";
    } catch (const JSONReadError& error) {
        // The input is eight bytes long, so the offset is its end, where the next element was due.
        EXPECT_EQ(error.offset, 8u);
    }
}

}  // namespace
}  // namespace tolvane
