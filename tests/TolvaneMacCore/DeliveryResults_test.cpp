/*
 * Checks the values that steer the flow around a delivery: upload progress, the stage that follows
 * a delivery, the recording time still owed, and the validity of notes and questionnaire answers.
 * The delivery facts decide first whether anything was delivered and then what feedback is still
 * due. The draft and questionnaire tests separate an answer that is missing from one that is
 * present but not acceptable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/NotesDraft.hpp"
#include "TolvaneMacCore/Flow/QuestionnaireIssue.hpp"
#include "TolvaneMacCore/Flow/SendProgress.hpp"

namespace tolvane {
namespace {

// Percentages are limited to 0 through 100. Verifying means 100 percent with no retry scheduled,
// so a retry at 100 does not count.
TEST(SendProgress, ClampsAndVerifying) {
    EXPECT_EQ(SendProgress(-5).percent, 0);
    EXPECT_EQ(SendProgress(250).percent, 100);
    EXPECT_EQ(SendProgress(INT64_MIN).percent, 0);
    EXPECT_TRUE(SendProgress(100).isVerifying());
    EXPECT_FALSE(SendProgress(100, SendProgress::Retry{1, 3, 10}).isVerifying());
    EXPECT_FALSE(SendProgress(99).isVerifying());
}

// The recording times keep their defaults, as they play no part in choosing the stage.
DeliveryFacts facts(bool onboarding, std::optional<std::string> receipt, bool submitted, bool notes,
                    bool questionnaire) {
    DeliveryFacts f;
    f.isOnboarding = onboarding;
    f.receiptId = std::move(receipt);
    f.submitted = submitted;
    f.needsNotes = notes;
    f.needsQuestionnaire = questionnaire;
    return f;
}

// A regular session needs a non-empty receipt to count as delivered, while an onboarding may count
// by submission alone. Once delivered, notes come before the questionnaire and then done, with
// notes skipped for onboardings. No next stage means the flow stays put.
TEST(DeliveryFacts, NextStageAndDelivered) {
    struct Row {
        const char* what;
        DeliveryFacts facts;
        std::optional<FlowStage> next;
        bool delivered;
    };
    const std::vector<Row> rows = {
        {"session receipt, notes owed", facts(false, "r-1", true, true, true), FlowStage::notes,
         true},
        {"session receipt, questionnaire", facts(false, "r-1", true, false, true),
         FlowStage::questionnaire, true},
        {"session receipt, nothing owed", facts(false, "r-1", true, false, false), FlowStage::done,
         true},
        {"session without receipt stays", facts(false, std::nullopt, true, true, true),
         std::nullopt, false},
        {"empty receipt is no receipt", facts(false, "", true, false, false), std::nullopt, false},
        {"onboarding never asks for notes", facts(true, "r-2", true, true, false), FlowStage::done,
         true},
        {"onboarding submitted, questionnaire", facts(true, std::nullopt, true, false, true),
         FlowStage::questionnaire, true},
        {"onboarding submitted, done", facts(true, std::nullopt, true, true, false),
         FlowStage::done, true},
        {"onboarding not submitted", facts(true, std::nullopt, false, false, true), std::nullopt,
         false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.facts.nextStage(), row.next) << row.what;
        EXPECT_EQ(row.facts.delivered(), row.delivered) << row.what;
    }
}

TEST(DeliveryFacts, RemainingTime) {
    DeliveryFacts f;
    f.minimumActiveMs = 600'000;
    f.acceptedActiveMs = 400'000;
    EXPECT_EQ(f.remainingMs(), 200'000);
    f.acceptedActiveMs = 700'000;
    EXPECT_EQ(f.remainingMs(), 0);
    f.acceptedActiveMs = 0;
    // Nothing has been accepted here, yet the flag alone brings the remaining time to zero.
    f.minimumReached = true;
    EXPECT_EQ(f.remainingMs(), 0);
    f.minimumReached = false;
    f.minimumActiveMs = INT64_MAX;
    // INT64_MAX - (-10) does not fit in 64 bits, so the result stops at the maximum. The case
    // below would underflow the other way and must give 0, not a huge positive number.
    f.acceptedActiveMs = -10;
    EXPECT_EQ(f.remainingMs(), INT64_MAX);
    f.minimumActiveMs = INT64_MIN;
    f.acceptedActiveMs = 10;
    EXPECT_EQ(f.remainingMs(), 0);
}

// Gives each question its lowest permitted value, the smallest set of answers that can be sent.
std::map<std::string, std::int64_t> allRatings() {
    std::map<std::string, std::int64_t> answers;
    for (const auto& question : NotesDraft::questions()) answers[question.id] = question.lowest;
    return answers;
}

TEST(NotesDraft, LimitsAndUnanswered) {
    NotesDraft draft;
    EXPECT_EQ(draft.unanswered().size(), NotesDraft::questions().size());
    EXPECT_EQ(draft.unanswered().front(), "game_score");
    EXPECT_FALSE(draft.canSend());

    draft.answers = allRatings();
    EXPECT_TRUE(draft.unanswered().empty());
    EXPECT_TRUE(draft.canSend());
    draft.answers["fun"] = 6;  // out of range: still answered, but not sendable
    EXPECT_TRUE(draft.unanswered().empty());
    // unanswered() looks at whether an answer exists, whereas canSend() also checks its range.
    EXPECT_FALSE(draft.canSend());

    draft.answers = allRatings();
    struct Row {
        const char* name;
        std::string comment;
        std::int64_t scalars;
        bool tooLong;
    };
    // The limit counts Unicode scalars, not bytes or visible characters: 600 emoji look like 600
    // characters but hold 1,200 scalars in 4,800 bytes.
    std::string emoji600;
    for (int i = 0; i < 600; ++i)
        emoji600 += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // two scalars each
    const std::vector<Row> rows = {
        {"1000 letters", std::string(1'000, 'a'), 1'000, false},
        {"1001 letters", std::string(1'001, 'a'), 1'001, true},
        {"600 two-scalar emoji", emoji600, 1'200, true},
        {"empty", "", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        draft.comment = row.comment;
        EXPECT_EQ(draft.commentScalars(), row.scalars);
        EXPECT_EQ(draft.commentTooLong(), row.tooLong);
        // The ratings stay valid throughout the loop, so the comment's length alone decides.
        EXPECT_EQ(draft.canSend(), !row.tooLong);
    }
}

TEST(QuestionnaireIssues, FormOrderAndRequired) {
    Questionnaire form;
    form.questions = {
        QuestionnaireQuestion{"q_text", false, "Why?", QuestionnaireQuestion::TextRules{5}},
        QuestionnaireQuestion{"q_required", true, "Rate", QuestionnaireQuestion::RatingRules{5}},
        QuestionnaireQuestion{"q_fine", false, "Fine?", QuestionnaireQuestion::TextRules{50}},
    };
    // Issues follow the form's order. "toolong" has 7 letters against a limit of 5, the required
    // rating has no answer, and the acceptable third answer yields no entry.
    const auto issues =
        QuestionnaireIssues::issues(form, {{"q_text", "toolong"}, {"q_fine", "ok"}});
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].first, "q_text");
    EXPECT_EQ(issues[0].second, (QuestionnaireIssue{QuestionnaireIssue::Kind::tooLong, 5}));
    EXPECT_EQ(issues[1].first, "q_required");
    EXPECT_EQ(issues[1].second.kind, QuestionnaireIssue::Kind::required);

    const QuestionnaireQuestion rating{"r", true, "Rate", QuestionnaireQuestion::RatingRules{5}};
    EXPECT_EQ(QuestionnaireIssue::from(QuestionnaireCheck::ok, rating), std::nullopt);
    // A rating question has no text limit to report, so the issue carries 0.
    EXPECT_EQ(QuestionnaireIssue::from(QuestionnaireCheck::tooLong, rating),
              (QuestionnaireIssue{QuestionnaireIssue::Kind::tooLong, 0}));
    EXPECT_EQ(QuestionnaireIssue::from(QuestionnaireCheck::unknownOption, rating)->kind,
              QuestionnaireIssue::Kind::unknownOption);
}

}  // namespace
}  // namespace tolvane
