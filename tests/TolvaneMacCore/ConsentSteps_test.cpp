/*
 * Checks the small value types behind the consent screen: which boxes are ticked, how a recording
 * length is worded and how bold markers split a text. Ticks belong to the context key of one
 * request, so setting or syncing against a request with another key discards the old ones first.
 * The length and markup tests are tables of inputs with their exact results, including extreme and
 * malformed ones.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/BoldMarkup.hpp"
#include "TolvaneMacCore/Flow/ConsentTicks.hpp"
#include "TolvaneMacCore/Flow/RecordLength.hpp"

namespace tolvane {
namespace {

// Boxes keep the order of the ids, and each label is derived from its id.
ConsentRequest request(std::string key, std::vector<std::string> ids) {
    ConsentRequest r;
    r.contextKey = std::move(key);
    for (auto& id : ids) r.boxes.push_back({id, "Box " + id});
    return r;
}

TEST(ConsentTicks, SyncAndTicking) {
    ConsentTicks ticks;
    const auto first = request("k1", {"a", "b", "c"});
    EXPECT_FALSE(ticks.allTicked(first));
    ticks.set("a", true, first);
    ticks.set("b", true, first);
    ticks.set("b", true, first);    // repeating changes nothing
    ticks.set("zzz", true, first);  // not shown: never recorded
    EXPECT_EQ(ticks.ticked, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(ticks.allTicked(first));
    ticks.set("c", true, first);
    EXPECT_TRUE(ticks.allTicked(first));
    ticks.set("c", false, first);
    EXPECT_FALSE(ticks.allTicked(first));

    // Same key, a box dropped: only the vanished tick goes.
    ticks.sync(request("k1", {"a", "c"}));
    EXPECT_EQ(ticks.ticked, std::set<std::string>{"a"});
    EXPECT_EQ(ticks.contextKey, "k1");

    // A new key clears everything, also ticks whose identifiers recur.
    ticks.set("a", true, request("k2", {"a"}));
    // set() binds to the request it is given: the old "a" from k1 was cleared and this one is the
    // new tick for k2.
    EXPECT_EQ(ticks.ticked, std::set<std::string>{"a"});
    ticks.sync(request("k3", {"a"}));
    EXPECT_TRUE(ticks.ticked.empty());
    EXPECT_EQ(ticks.contextKey, "k3");

    ticks.sync(std::nullopt);
    EXPECT_EQ(ticks, ConsentTicks{});
}

TEST(ConsentTicks, AllTickedNeedsTheSameContext) {
    // With no boxes there is nothing left to tick, so the answer is true even before the ticks are
    // bound to a context.
    EXPECT_TRUE(ConsentTicks{}.allTicked(request("k", {})));
    ConsentTicks stale{"old", {"a"}};
    EXPECT_FALSE(stale.allTicked(request("new", {"a"})));
    ConsentTicks bound{"new", {"a"}};
    EXPECT_TRUE(bound.allTicked(request("new", {"a"})));
}

TEST(ConsentRequest, ShowsGameOnlyWithAVisibleName) {
    EXPECT_FALSE(ConsentRequest::shouldShowGame(" \n\t "));
    EXPECT_FALSE(ConsentRequest::shouldShowGame(""));
    EXPECT_TRUE(ConsentRequest::shouldShowGame("  Summit  "));
}

TEST(RecordLength, Table) {
    struct Row {
        std::int64_t ms;
        RecordLength expected;
        bool singular;
    };
    // Positive whole minutes stay minutes; the rest becomes seconds, rounded half away from zero,
    // so 1500 gives 2 and -1500 gives -2. The unit is chosen before rounding, which is why 59,999
    // is 60 seconds and not 1 minute. At the 64-bit limits, adding 500 before dividing would
    // overflow.
    const std::vector<Row> rows = {
        {1'800'000, RecordLength::minutes(30), false},
        {60'000, RecordLength::minutes(1), true},
        {90'000, RecordLength::seconds(90), false},
        {59'999, RecordLength::seconds(60), false},
        {1'500, RecordLength::seconds(2), false},
        {500, RecordLength::seconds(1), true},
        {0, RecordLength::seconds(0), false},
        {-60'000, RecordLength::seconds(-60), false},
        {-1'500, RecordLength::seconds(-2), false},
        {INT64_MAX, RecordLength::seconds(INT64_MAX / 1000 + 1), false},
        {INT64_MIN, RecordLength::seconds(INT64_MIN / 1000 - 1), false},
    };
    for (const auto& row : rows) {
        const auto length = RecordLength::from(row.ms);
        EXPECT_EQ(length, row.expected) << row.ms;
        EXPECT_EQ(length.isSingular(), row.singular) << row.ms;
    }
}

TEST(BoldMarkup, Table) {
    using Pieces = std::vector<BoldMarkup::Piece>;
    struct Row {
        std::optional<std::string> text;
        Pieces pieces;
        std::string plain;
    };
    // Markers pair from the left. In "***a***" the first two stars open, the next pair closes
    // after "*a", and one star remains as plain text. A marker without a partner is kept
    // literally, and an empty bold piece is dropped.
    const std::vector<Row> rows = {
        {std::nullopt, {}, ""},
        {"", {}, ""},
        {"I agree to **the terms** today",
         {{"I agree to ", false}, {"the terms", true}, {" today", false}},
         "I agree to the terms today"},
        {"**all bold**", {{"all bold", true}}, "all bold"},
        {"****", {}, ""},
        {"one ** marker", {{"one ** marker", false}}, "one ** marker"},
        {"***a***", {{"*a", true}, {"*", false}}, "*a*"},
        {"plain", {{"plain", false}}, "plain"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(BoldMarkup::parse(row.text), row.pieces) << row.text.value_or("<nil>");
        EXPECT_EQ(BoldMarkup::plain(row.text), row.plain) << row.text.value_or("<nil>");
    }
}

}  // namespace
}  // namespace tolvane
