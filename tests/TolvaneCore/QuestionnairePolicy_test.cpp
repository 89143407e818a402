/*
 * Checks the rules that turn raw form input into answers. A single raw text is judged against its
 * question, giving a verdict and, where there is something to send, a cleaned value. The
 * whole-form functions apply that judgement in question order to find the first problem, decide
 * completeness and build the answer list. Reconciling carries raw answers over to a newer form,
 * and a last table maps failure codes to what happens next.
 */
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"

#include <gtest/gtest.h>

#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane {
namespace {

using Q = QuestionnaireQuestion;
using C = QuestionnaireCheck;
using A = QuestionnaireAnswer;

Q rating(std::int64_t max, bool required = true) {
    return {"r", required, "", Q::RatingRules{max}};
}
Q text(std::int64_t max) { return {"t", true, "", Q::TextRules{max}}; }
Q options(bool required = true) {
    return {"o", required, "", Q::OptionsRules{{{"a", "A"}, {"b", "B"}}}};
}
// Bounds are decimal texts, not numbers, so they can be compared exactly and can also be
// unreadable.
Q number(std::optional<std::string> min, std::optional<std::string> max, bool integer) {
    return {"n", true, "", Q::NumberRules{std::move(min), std::move(max), integer}};
}

TEST(QuestionnairePolicy, ChecksEachKindOfAnswer) {
    struct Row {
        Q question;
        std::string raw;
        C check;
        // Empty for every refusal, but also when an optional question is left blank, which is ok
        // and has nothing to send.
        std::optional<A::Value> value;
    };
    const std::string combining = "e\xCC\x81";   // e + U+0301: two scalars
    const std::string precomposed = "\xC3\xA9";  // é: one scalar
    // Ratings and texts are trimmed, but an option must match exactly, so " a" is unknown. Text
    // length counts Unicode scalars: with a limit of 3, "ab" plus the one-scalar é fits and the
    // two-scalar é makes 4. A rating scale of 7 refuses even 3. In numbers a single comma acts as
    // the decimal point, so "1,0e1" is 10. The integer rule comes before the range, so "0.5" is
    // notInteger although it is also below 1, while "2.50e1" is the whole number 25 and is out of
    // range.
    const std::vector<Row> rows{
        {rating(5), " \n", C::missing, std::nullopt},
        {rating(5, false), " \n", C::ok, std::nullopt},
        {rating(5), "3", C::ok, A::Rating{3}},
        {rating(5), "+3", C::ok, A::Rating{3}},
        {rating(5), " 03 ", C::ok, A::Rating{3}},
        {rating(5), "0", C::outOfRange, std::nullopt},
        {rating(5), "6", C::outOfRange, std::nullopt},
        {rating(5), "-2", C::outOfRange, std::nullopt},
        {rating(5), "3.0", C::notInteger, std::nullopt},
        {rating(5), "three", C::notInteger, std::nullopt},
        {rating(5), "99999999999", C::notInteger, std::nullopt},
        {rating(10), "10", C::ok, A::Rating{10}},
        {rating(7), "3", C::outOfRange, std::nullopt},
        {text(3), "ab\tc", C::ok, A::Text{"abc"}},
        {text(3), "  abc \n", C::ok, A::Text{"abc"}},
        {text(3), "abcd", C::tooLong, std::nullopt},
        {text(3), "ab" + precomposed, C::ok, A::Text{"ab" + precomposed}},
        {text(3), "ab" + combining, C::tooLong, std::nullopt},
        {text(3), "\t\n", C::missing, std::nullopt},
        {options(), "a", C::ok, A::Option{"a"}},
        {options(), " a", C::unknownOption, std::nullopt},
        {options(), "c", C::unknownOption, std::nullopt},
        {options(), "   ", C::missing, std::nullopt},
        {options(false), "   ", C::ok, std::nullopt},
        {number("1", "10", true), "10", C::ok, A::Number{"1e1"}},
        {number("1", "10", true), "1,0e1", C::ok, A::Number{"1e1"}},
        {number("1", "10", true), "10.5", C::notInteger, std::nullopt},
        {number("1", "10", true), "0.5", C::notInteger, std::nullopt},
        {number("1", "10", true), "11", C::outOfRange, std::nullopt},
        {number("1", "10", true), "1e", C::notNumber, std::nullopt},
        {number("1", "10", true), "1,000.5", C::notNumber, std::nullopt},
        {number("1", "10", true), "1e400", C::notNumber, std::nullopt},
        {number("1", "10", true), "2.50e1", C::outOfRange, std::nullopt},
        {number("-1.5", std::nullopt, false), "-1.50", C::ok, A::Number{"-15e-1"}},
        {number("-1.5", std::nullopt, false), "-1.51", C::outOfRange, std::nullopt},
        {number("-1.5", std::nullopt, false), "0", C::ok, A::Number{"0"}},
        {number("0.1", "0.3", false), "0.30000000000000000001", C::outOfRange, std::nullopt},
        {number("oops", "also", false), "5", C::ok,
         A::Number{"5"}},  // unreadable bounds are not checked
        {number(std::nullopt, std::nullopt, true), "2.0", C::ok, A::Number{"2"}},
        {number(std::nullopt, std::nullopt, true), "1e3", C::ok, A::Number{"1e3"}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        auto got = QuestionnairePolicy::checked(row.question, row.raw);
        // Reports the row number because several rows share the same raw text.
        EXPECT_EQ(got.check, row.check) << "row " << i << " raw '" << row.raw << "'";
        EXPECT_EQ(got.value, row.value) << "row " << i;
        // The shortcut must give the same verdict as the full check.
        EXPECT_EQ(QuestionnairePolicy::check(row.question, row.raw), row.check);
    }
}

Questionnaire sampleForm() {
    return Questionnaire{2,
                         "",
                         {{"first", true, "", Q::RatingRules{5}},
                          {"second", false, "", Q::TextRules{10}},
                          {"third", true, "", Q::OptionsRules{{{"a", "A"}, {"b", "B"}}}}}};
}

TEST(QuestionnairePolicy, WalksTheFormInOrder) {
    const auto form = sampleForm();
    // Both answers are wrong. The form's order decides which is reported, not the order of the raw
    // answers.
    EXPECT_EQ(QuestionnairePolicy::firstInvalid(form, {{"third", "z"}, {"first", "9"}}), "first");
    // "second" is skipped because it is optional, so the missing required "third" is the first
    // problem.
    EXPECT_EQ(QuestionnairePolicy::firstInvalid(form, {{"first", "4"}}), "third");
    EXPECT_FALSE(QuestionnairePolicy::complete(form, {{"first", "4"}}));
    EXPECT_TRUE(QuestionnairePolicy::complete(form, {{"first", "4"}, {"third", "b"}}));
    EXPECT_TRUE(QuestionnairePolicy::complete(Questionnaire{1, "", {}}, {}));

    // "stray" belongs to no question and is ignored, and the unanswered "second" gets no entry.
    auto answers =
        QuestionnairePolicy::answers(form, {{"first", " 4"}, {"third", "b"}, {"stray", "x"}});
    EXPECT_EQ(answers, (std::vector<A>{{"first", A::Rating{4}}, {"third", A::Option{"b"}}}));
    try {
        (void)QuestionnairePolicy::answers(form, {{"first", "4"}, {"third", "nope"}});
        // One bad answer refuses the whole list instead of being left out.
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError("invalid_request"));
    }
}

TEST(QuestionnairePolicy, ReconcileKeepsOnlyAnswersThatStillFit) {
    const Questionnaire oldForm{1,
                                "",
                                {{"r", true, "", Q::RatingRules{5}},
                                 {"t", true, "", Q::TextRules{10}},
                                 {"kind", true, "", Q::TextRules{10}},
                                 {"gone", true, "", Q::TextRules{10}},
                                 {"blank", false, "", Q::TextRules{10}}}};
    const QuestionnaireRawAnswers raw{
        {"r", "4"}, {"t", " abc\tdefgh "}, {"kind", "a"}, {"gone", "x"}, {"blank", "  "}};
    const Questionnaire sameMax{2,
                                "",
                                {{"r", true, "", Q::RatingRules{5}},
                                 {"t", true, "", Q::TextRules{4}},
                                 {"kind", true, "", Q::OptionsRules{{{"a", "A"}, {"b", "B"}}}},
                                 {"blank", false, "", Q::TextRules{10}},
                                 {"new", true, "", Q::TextRules{10}}}};
    // "t" loses its tab and outer spaces, giving "abcdefgh", and is cut to the new limit of 4.
    // "kind" changed from text to options and is dropped although "a" is a valid option. "gone"
    // has no question any more, "blank" holds nothing, and "new" starts unanswered.
    EXPECT_EQ(QuestionnairePolicy::reconcile(sameMax, oldForm, raw),
              (QuestionnaireRawAnswers{{"r", "4"}, {"t", "abcd"}}));
    // 11 is above the old top rating of 5 and the new one of 10. A rating that does not fit is
    // dropped, not lowered to the limit.
    const Questionnaire lowered{3, "", {{"r", true, "", Q::RatingRules{10}}}};
    EXPECT_EQ(QuestionnairePolicy::reconcile(lowered, oldForm, {{"r", "11"}}),
              QuestionnaireRawAnswers{});
}

TEST(QuestionnairePolicy, MapsFailureCodes) {
    // Codes match exactly, including case, and an unknown code keeps the answers for a retry. For
    // not_found the mapping says drop, while the outbox marks the record completed.
    const std::vector<std::pair<std::string, QuestionnaireFailure>> rows{
        {"session_expired", QuestionnaireFailure::drop},
        {"participation_closed", QuestionnaireFailure::drop},
        {"not_found", QuestionnaireFailure::drop},
        {"questionnaire_outdated", QuestionnaireFailure::refetch},
        {"invalid_request", QuestionnaireFailure::invalid},
        {"upgrade_required", QuestionnaireFailure::upgrade},
        {"network", QuestionnaireFailure::keepAndRetry},
        {"Session_Expired", QuestionnaireFailure::keepAndRetry},
    };
    for (const auto& [code, failure] : rows)
        EXPECT_EQ(QuestionnairePolicy::afterFailure(code), failure) << code;
}

}  // namespace
}  // namespace tolvane
