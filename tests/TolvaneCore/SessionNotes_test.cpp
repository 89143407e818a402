/*
 * Checks which questionnaire answers are accepted, how the free comment is limited and trimmed,
 * and that the stored JSON form reads back equal and is validated again. Bad answers are built by
 * changing one thing in an otherwise valid map, so a refusal can come only from that change.
 * Construction, canSend and fromStoredJSON are each shown turning down an out-of-range rating, and
 * one fixed time serves every test.
 */
#include "TolvaneCore/Feedback/SessionNotes.hpp"

#include <gtest/gtest.h>

#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane {
namespace {

using Answers = std::map<std::string, std::int64_t>;

// game_score and recommend take the high value because they accept 10, while the other five share
// the low one: allAt(5, 10) passes, but game_score 11 and fun 6 are refused.
Answers allAt(std::int64_t low, std::int64_t high) {
    return {{"game_score", high}, {"recommend", high}, {"fun", low},         {"understand", low},
            {"visual", low},      {"pace", low},       {"keep_playing", low}};
}

const FeedbackTime at = feedback_time::fromUnixMs(1'772'366'405'250);

bool refused(Answers answers, std::optional<std::string> comment = std::nullopt) {
    try {
        SessionNotes(std::move(answers), std::move(comment), at);
        return false;
    } catch (const APIError& e) {
        // A different APIError still returns true but marks the test as failed; an exception of
        // another type is not caught here and fails the test by escaping.
        EXPECT_EQ(e, APIError("invalid_request"));
        return true;
    }
}

TEST(SessionNotes, ValidatesTheSevenRatings) {
    EXPECT_FALSE(refused(allAt(1, 1)));
    EXPECT_FALSE(refused(allAt(5, 10)));
    struct Row {
        const char* name;
        std::function<void(Answers&)> change;
    };
    const std::vector<Row> rows{
        {"game_score 0", [](Answers& a) { a["game_score"] = 0; }},
        {"game_score 11", [](Answers& a) { a["game_score"] = 11; }},
        {"fun 6", [](Answers& a) { a["fun"] = 6; }},
        {"eighth key", [](Answers& a) { a["extra"] = 1; }},
        {"six ratings", [](Answers& a) { a.erase("pace"); }},
        {"misspelled id",
         [](Answers& a) {
             a.erase("pace");
             a["Pace"] = 3;
         }},
    };
    for (const auto& row : rows) {
        Answers answers = allAt(3, 7);
        row.change(answers);
        EXPECT_TRUE(refused(answers)) << row.name;
        EXPECT_FALSE(SessionNotes::canSend(answers, false)) << row.name;
    }
    EXPECT_TRUE(SessionNotes::canSend(allAt(3, 7), false));
    EXPECT_FALSE(SessionNotes::canSend(allAt(3, 7), true));
    EXPECT_FALSE(SessionNotes::canSend({}, false));
}

TEST(SessionNotes, CountsTheCommentInUnicodeScalarsBeforeTrimming) {
    const std::string accent = "e\xCC\x81";  // two scalars
    struct Row {
        const char* name;
        std::string comment;
        bool accepted;
        std::optional<std::string> kept;
    };
    // The limit is 1000 scalars, counted on the raw text: 1000 letters plus a space make 1001 and
    // are refused, though trimming would leave 1000. 998 letters plus the two-scalar accent make
    // exactly 1000 and pass, although they take 1001 bytes.
    const std::vector<Row> rows{
        {"1000 letters", std::string(1000, 'a'), true, std::string(1000, 'a')},
        {"1000 letters and a space", std::string(1000, 'a') + " ", false, std::nullopt},
        {"998 letters and a two-scalar accent", std::string(998, 'a') + accent, true,
         std::string(998, 'a') + accent},
        {"999 letters and a two-scalar accent", std::string(999, 'a') + accent, false,
         std::nullopt},
        {"only white space", " \t\n\r\n ", true, std::nullopt},
        {"white space around", "  a  b \n", true, "a  b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.accepted) {
            EXPECT_TRUE(refused(allAt(1, 1), row.comment));
            continue;
        }
        SessionNotes notes(allAt(1, 1), row.comment, at);
        EXPECT_EQ(notes.comment(), row.kept);
    }
}

TEST(SessionNotes, StoredFormRoundTripsAndIsValidatedAgain) {
    SessionNotes without(allAt(2, 9), std::nullopt, at);
    const std::string text = without.storedJSON().encoded();
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_EQ(SessionNotes::fromStoredJSON(JSONValue::parse(text)), without);

    SessionNotes with(allAt(2, 9), "fine", at);
    EXPECT_EQ(SessionNotes::fromStoredJSON(JSONValue::parse(with.storedJSON().encoded())), with);

    auto stored = JSONValue::parse(
        R"({"answeredAt":794059205.25,"comment":null,"answers":{"game_score":1,"recommend":1,"fun":1,"understand":1,"visual":1,"pace":1,"keep_playing":1}})");
    // The stored time counts seconds from the start of 2001 in UTC: 794059205.25 + 978307200 =
    // 1772366405.25 Unix seconds, which is `at` to the millisecond. A null comment reads like an
    // absent one.
    EXPECT_EQ(SessionNotes::fromStoredJSON(stored), SessionNotes(allAt(1, 1), std::nullopt, at));

    auto nine = JSONValue::parse(
        R"({"answeredAt":1,"answers":{"game_score":1,"recommend":1,"fun":1,"understand":1,"visual":9,"pace":1,"keep_playing":1}})");
    EXPECT_THROW(SessionNotes::fromStoredJSON(nine), APIError);
}

}  // namespace
}  // namespace tolvane
