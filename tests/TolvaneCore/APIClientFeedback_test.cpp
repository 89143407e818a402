/*
 * Checks how APIClient writes a questionnaire submission as JSON and how it reads answer times.
 * The body is compared as exact text, so member order, number form and the time's three decimals
 * are all fixed.
 */
#include <gtest/gtest.h>

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/QuestionnaireOutboxRecord.hpp"

namespace tolvane {
namespace {

using A = QuestionnaireAnswer;

TEST(APIClientFeedback, WritesTheAnswersBodyByteForByte) {
    // The id is given in upper case and written in lower case.
    QuestionnaireSubmission s{7,
                              *UUID::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                              feedback_time::fromUnixMs(1'772'366'405'000),
                              {}};
    EXPECT_EQ(APIClient::questionnaireBody(s),
              R"({"formVersion":7,"submissionId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("answeredAt":"2026-03-01T12:00:05.000Z","answers":[]})");
    // A number is given as text and written unquoted in its shortest form, 100 as 1e2. An option
    // stays a string, so its leading zero survives.
    s.answers = {{"a", A::Number{"100"}}, {"b", A::Option{"01"}}};
    EXPECT_EQ(
        APIClient::questionnaireBody(s),
        R"({"formVersion":7,"submissionId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
        R"("answeredAt":"2026-03-01T12:00:05.000Z","answers":[{"questionId":"a","value":1e2},)"
        R"({"questionId":"b","value":"01"}]})");
    // A decimal comma makes no valid number, and one such answer refuses the whole body.
    s.answers.push_back({"c", A::Number{"1,5"}});
    try {
        (void)APIClient::questionnaireBody(s);
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError("invalid_request"));
    }
}

TEST(APIClientFeedback, ReadsAnswerTimesWithOrWithoutFractions) {
    // 14:00:05 at +02:00 is the same instant as 12:00:05Z, and .25 means 250 ms. A time without an
    // offset is refused, as is a dot without digits.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows{
        {"2026-03-01T12:00:05Z", 1'772'366'405'000},
        {"2026-03-01T12:00:05.250Z", 1'772'366'405'250},
        {"2026-03-01T12:00:05.25Z", 1'772'366'405'250},
        {"2026-03-01T14:00:05+02:00", 1'772'366'405'000},
        {"2026-03-01", std::nullopt},
        {"2026-03-01T12:00:05", std::nullopt},
        {"2026-03-01T12:00:05.Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        auto time = APIClient::readAnswerDate(text);
        ASSERT_EQ(time.has_value(), expected.has_value()) << text;
        if (time) {
            EXPECT_EQ(feedback_time::unixMs(*time), *expected) << text;
        }
    }
}

}  // namespace
}  // namespace tolvane
