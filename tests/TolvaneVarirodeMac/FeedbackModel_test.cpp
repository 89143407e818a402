// The feedback model over a scripted feedback platform, a manual main queue and a task runner
// the test drives: operations without a platform, validation, refusals reported to the flow,
// questionnaire outcomes, and the 400 ms draft save.

#include "TolvaneVarirodeMac/Flow/FeedbackModel.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ShellFakes.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
using Notice = FeedbackModel::Notice;

// Feeds the feedback model from a platform double that logs each call by name and answers with
// closures the test supplies, so an answer can be a value or a thrown failure. Harness joins the
// double to the model, a manual main queue and a task runner, and keeps the names of the events
// the model reports. An operation marks the model busy or loading at once, does its platform call
// as a task, and lands its result through the queue. Tests therefore script the answers first,
// call the operation, then settle() before they look at the outcome.
class ScriptedFeedback final : public FeedbackPlatform {
public:
    std::vector<std::string> calls;
    std::deque<std::function<QuestionnaireOutcome()>> outcomes;
    std::deque<std::function<std::optional<RecorderSession::QuestionnaireEditor>()>> editors;
    // With this receipt the flow goes on from the notes to the questionnaire. A test replaces the
    // closure to make the save throw instead.
    std::function<DeliveryFacts()> notes = [] { return flow_test::receipt(false, true); };
    std::vector<QuestionnaireRawAnswers> drafts;

    DeliveryFacts saveNotes(const NotesDraft&) override {
        calls.push_back("saveNotes");
        return notes();
    }
    DeliveryFacts retryFeedback() override {
        calls.push_back("retryFeedback");
        return flow_test::receipt(false, false);
    }
    QuestionnaireOutcome submitQuestionnaire(const QuestionnaireRawAnswers&) override {
        calls.push_back("submit");
        // The test must queue an outcome before the submit, as front() needs a non-empty deque.
        // The closure is popped before it runs, so one that throws still uses up its turn.
        auto next = std::move(outcomes.front());
        outcomes.pop_front();
        return next();
    }
    std::optional<DeliveryFacts> facts(std::optional<std::int64_t>, std::optional<bool>) override {
        calls.push_back("facts");
        return flow_test::receipt(false, false);
    }
    std::optional<RecorderSession::QuestionnaireEditor> questionnaireEditor() override {
        calls.push_back("editor");
        auto next = std::move(editors.front());
        editors.pop_front();
        return next();
    }
    void saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw) override {
        calls.push_back("draft");
        drafts.push_back(raw);
    }
};

// Builds an editor state around a form with one required rating "r" of at most 5, so "4" and "5"
// pass and "" does not. `raw` stands for answers restored by the platform, and `status` decides
// the notice shown after loading.
RecorderSession::QuestionnaireEditor editor(RecorderSession::QuestionnaireEditor::Status status,
                                            QuestionnaireRawAnswers raw = {}) {
    return {
        Questionnaire::parse(std::string_view(
            R"({"formVersion":3,"intro":"Hi","questions":[)"
            R"({"id":"r","type":"rating","required":true,"prompt":"Rate","rating":{"max":5}}]})")),
        std::move(raw), std::move(status)};
}

// Gives every rated question its highest score, which leaves the comment as the one part of the
// notes a test can still make invalid.
NotesDraft completeNotes() {
    NotesDraft draft;
    for (const auto& question : NotesDraft::questions())
        draft.answers[question.id] = question.highest;
    return draft;
}

struct Harness {
    Harness() {
        model.platform = platform;
        // The callback captures this harness by address, so a Harness has to stay where it was
        // built.
        model.report = [this](const FlowEvent& event) {
            reported.push_back(std::string(name(event)));
        };
    }
    // Drains the task runner first, then the queue, and repeats because a result may start more
    // work. It ends when neither had anything to run. Virtual time does not move here, so delayed
    // work such as the draft save needs advance().
    void settle() {
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<ScriptedFeedback> platform = std::make_shared<ScriptedFeedback>();
    // Declared after the queue and the runner because members are initialised in declaration order
    // and this initialiser reads both.
    FeedbackModel model{queue, tasks};
    std::vector<std::string> reported;
};

TEST(FeedbackModel, WithoutAPlatformNothingHappens) {
    Harness h;
    h.model.platform = nullptr;
    // The notes are complete, so for their save the missing platform is the one thing that can
    // stop it.
    h.model.notes = completeNotes();
    h.model.form = editor(RecorderSession::QuestionnaireEditor::Editing{}).form;
    h.model.submitNotes();
    h.model.retryFeedback();
    h.model.loadQuestionnaire();
    h.model.submitQuestionnaire();
    h.settle();
    EXPECT_FALSE(h.model.busy);
    EXPECT_TRUE(h.model.load.is<FeedbackModel::QuestionnaireLoad::Idle>());
    EXPECT_EQ(h.tasks->pending(), 0u);
    EXPECT_TRUE(h.reported.empty());
}

TEST(FeedbackModel, NotesAreValidatedSavedAndRefusalsReported) {
    Harness h;
    h.model.notes = completeNotes();
    // One character over the limit of 1000. The ratings are complete, so the comment alone causes
    // the refusal, and no task may be queued.
    h.model.notes.comment = std::string(1001, 'x');
    h.model.submitNotes();
    EXPECT_TRUE(h.model.showMissingNotes);
    EXPECT_EQ(h.tasks->pending(), 0u);

    h.model.notes.comment = "fine";
    h.model.submitNotes();
    // The model is busy as soon as the call returns, before the task has run. That is what turns
    // away the second submit below.
    EXPECT_TRUE(h.model.busy);
    h.model.submitNotes();  // busy: no second save
    h.settle();
    EXPECT_FALSE(h.model.busy);
    EXPECT_EQ(h.platform->calls, std::vector<std::string>{"saveNotes"});
    EXPECT_EQ(h.reported, std::vector<std::string>{"notesSaved"});

    struct Row {
        std::function<DeliveryFacts()> fails;
        std::vector<std::string> reported;
        std::optional<FeedbackFailure::Kind> stored;
    };
    // A replaced code or a wrong platform is passed to the flow as feedbackRefused and leaves no
    // failure in the model. Being offline is the opposite case: the model keeps the failure for
    // its own screen and the flow hears nothing.
    const std::vector<Row> rows = {
        {[]() -> DeliveryFacts {
             throw FeedbackFailure(FeedbackFailure::Kind::codeReplaced, "moved");
         },
         {"feedbackRefused"},
         std::nullopt},
        {[]() -> DeliveryFacts { throw FeedbackFailure(FeedbackFailure::Kind::wrongPlatform); },
         {"feedbackRefused"},
         std::nullopt},
        {[]() -> DeliveryFacts { throw FeedbackFailure(FeedbackFailure::Kind::offline); },
         {},
         FeedbackFailure::Kind::offline},
    };
    for (const auto& row : rows) {
        // A fresh harness per row keeps one row's failure and events out of the next.
        Harness r;
        r.platform->notes = row.fails;
        r.model.notes = completeNotes();
        r.model.submitNotes();
        r.settle();
        EXPECT_EQ(r.reported, row.reported);
        EXPECT_EQ(r.model.failure ? std::optional(r.model.failure->kind) : std::nullopt,
                  row.stored);
        EXPECT_FALSE(r.model.busy);
    }
}

TEST(FeedbackModel, QuestionnaireLoadsSubmitsAndFollowsItsOutcomes) {
    using Editor = RecorderSession::QuestionnaireEditor;
    Harness h;
    // The Queued status is what becomes the pendingRetry notice once the load has finished.
    h.platform->editors.push_back([] { return editor(Editor::Queued{}, {{"r", "4"}}); });
    h.model.loadQuestionnaire();
    h.settle();
    ASSERT_TRUE(h.model.load.is<FeedbackModel::QuestionnaireLoad::Ready>());
    EXPECT_EQ(h.model.raw(), (QuestionnaireRawAnswers{{"r", "4"}}));
    EXPECT_EQ(h.model.notice, (FeedbackModel::QuestionnaireNotice{Notice::pendingRetry, {}}));
    EXPECT_TRUE(h.platform->drafts.empty()) << "restored answers save no draft";

    // An empty required answer never reaches the platform.
    h.model.setRaw({{"r", ""}});
    h.model.submitQuestionnaire();
    EXPECT_TRUE(h.model.showIssues);
    EXPECT_FALSE(h.model.busy);

    // Needs review: the outdated notice, the issues hidden and the form loaded again.
    h.model.setRaw({{"r", "5"}});
    // The outcome and a second editor are both queued before submitting, since a review outcome
    // makes the model load the form again within the same settle().
    h.platform->outcomes.push_back(
        [] { return QuestionnaireOutcome{QuestionnaireOutcome::NeedsReview{}}; });
    h.platform->editors.push_back([] { return editor(Editor::Editing{}, {{"r", "5"}}); });
    h.model.submitQuestionnaire();
    h.settle();
    // The notice outlives the reload, although the reloaded editor has the plain Editing status.
    EXPECT_EQ(h.model.notice, (FeedbackModel::QuestionnaireNotice{Notice::outdated, {}}));
    EXPECT_FALSE(h.model.showIssues);
    EXPECT_TRUE(h.model.load.is<FeedbackModel::QuestionnaireLoad::Ready>());

    h.platform->outcomes.push_back([] {
        return QuestionnaireOutcome{
            QuestionnaireOutcome::SavedForRetry{flow_test::receipt(false, false)}};
    });
    // No new answer is needed here: the reloaded form brought back "5", which passes validation.
    h.model.submitQuestionnaire();
    h.settle();
    EXPECT_EQ(h.reported, std::vector<std::string>{"questionnaireSaved"});
    // The submit with the empty answer left no entry. No "draft" appears either, because this test
    // never advances the clock and the save waits 400 ms.
    EXPECT_EQ(h.platform->calls,
              (std::vector<std::string>{"editor", "submit", "editor", "submit"}));

    // Nothing left to answer: the current facts go to the flow and the load stays idle.
    Harness none;
    none.platform->editors.push_back([] { return std::nullopt; });
    none.model.loadQuestionnaire();
    none.settle();
    EXPECT_EQ(none.reported, std::vector<std::string>{"questionnaireSaved"});
    EXPECT_TRUE(none.model.load.is<FeedbackModel::QuestionnaireLoad::Idle>());
}

TEST(FeedbackModel, DraftIsSavedOncePausedAndNotAfterAReset) {
    using Editor = RecorderSession::QuestionnaireEditor;
    Harness h;
    h.platform->editors.push_back([] { return editor(Editor::Editing{}); });
    h.model.loadQuestionnaire();
    h.settle();
    // Three changes 300 ms apart: one save, 400 ms after the last.
    for (const std::string answer : {"1", "2", "3"}) {
        // Changes fall at 0, 300 and 600 ms and each restarts the wait. The loop ends at 900 ms
        // with the save due at 1000 ms; without the restart the first change would already have
        // been saved at 400 ms.
        h.model.setRaw({{"r", answer}});
        h.queue->advance(300ms);
        // Runs whatever a timer may have started, so a save that came too early would show up in
        // `drafts`.
        h.settle();
    }
    EXPECT_TRUE(h.platform->drafts.empty());
    h.queue->advance(100ms);
    h.settle();
    EXPECT_EQ(h.platform->drafts, (std::vector<QuestionnaireRawAnswers>{{{"r", "3"}}}));

    h.model.setRaw({{"r", "4"}});
    h.model.reset();
    // Well past the 400 ms the cancelled save would have needed.
    h.queue->advance(1'000ms);
    h.settle();
    EXPECT_EQ(h.platform->drafts.size(), 1u) << "a reset cancels the waiting save";
    EXPECT_TRUE(h.model.raw().empty());
}

}  // namespace
}  // namespace tolvane::shell_test
