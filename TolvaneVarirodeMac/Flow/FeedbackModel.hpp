#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "HostKit/Dispatch/MainQueue.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/FlowEvent.hpp"
#include "TolvaneMacCore/Flow/NotesDraft.hpp"
#include "TolvaneMacCore/Flow/QuestionnaireIssue.hpp"
#include "TolvaneMacCore/Flow/QuestionnaireOutcome.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

class MacVarirodePlatform;

// The feedback calls of the real platform client. Every call blocks and may throw; none is
// made on the main thread.
class FeedbackPlatform {
public:
    virtual ~FeedbackPlatform() = default;
    virtual DeliveryFacts saveNotes(const NotesDraft& draft) = 0;
    virtual DeliveryFacts retryFeedback() = 0;
    virtual QuestionnaireOutcome submitQuestionnaire(const QuestionnaireRawAnswers& raw) = 0;
    virtual std::optional<DeliveryFacts> facts(std::optional<std::int64_t> uploaded,
                                               std::optional<bool> minimumReached) = 0;
    virtual std::optional<RecorderSession::QuestionnaireEditor> questionnaireEditor() = 0;
    virtual void saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw) = 0;

    // The calls of `platform` itself.
    static std::shared_ptr<FeedbackPlatform> of(std::shared_ptr<MacVarirodePlatform> platform);
};

// The state behind the notes and questionnaire screens, on the main thread. It performs the
// four feedback operations, saves a questionnaire draft 400 ms after the answers stop changing,
// and reports each delivered result as a flow event through `report`. Without a platform every
// operation does nothing.
class FeedbackModel final {
public:
    struct QuestionnaireLoad {
        struct Failed {
            FeedbackFailure failure;
            friend bool operator==(const Failed&, const Failed&) = default;
        };
        struct Idle {
            friend bool operator==(const Idle&, const Idle&) = default;
        };
        struct Loading {
            friend bool operator==(const Loading&, const Loading&) = default;
        };
        struct Ready {
            friend bool operator==(const Ready&, const Ready&) = default;
        };
        std::variant<Failed, Idle, Loading, Ready> value = Idle{};
        template <class T>
        bool is() const {
            return std::holds_alternative<T>(value);
        }
        friend bool operator==(const QuestionnaireLoad&, const QuestionnaireLoad&) = default;
    };

    enum class Notice { upgradeRequired, outdated, rejected, pendingRetry, sessionEnded, closed };
    struct QuestionnaireNotice {
        Notice kind = Notice::outdated;
        std::optional<std::string> minimumVersion;  // upgradeRequired only
        friend bool operator==(const QuestionnaireNotice&, const QuestionnaireNotice&) = default;
    };

    static constexpr std::chrono::milliseconds draftDelay{400};

    FeedbackModel(std::shared_ptr<MainQueue> queue, std::shared_ptr<TaskRunner> tasks);
    ~FeedbackModel();
    FeedbackModel(const FeedbackModel&) = delete;
    FeedbackModel& operator=(const FeedbackModel&) = delete;

    // Wiring, set once by the composition root.
    std::shared_ptr<FeedbackPlatform> platform;
    std::function<void(const FlowEvent&)> report;
    // Called after every change of a published member.
    std::function<void()> changed;

    void reset();
    void setAnswer(const std::string& key, std::optional<std::int64_t> rating);
    void submitNotes();
    void retryFeedback();
    void loadQuestionnaire();
    void submitQuestionnaire();
    // The screens' binding of the raw answers: a change while the form is ready saves a draft
    // after a pause.
    void setRaw(QuestionnaireRawAnswers raw);
    std::map<std::string, QuestionnaireIssue> issues() const;

    NotesDraft notes;
    bool busy = false;
    std::optional<FeedbackFailure> failure;
    bool showMissingNotes = false;
    QuestionnaireLoad load;
    std::optional<Questionnaire> form;
    std::optional<QuestionnaireNotice> notice;
    bool showIssues = false;
    const QuestionnaireRawAnswers& raw() const { return raw_; }
    bool draftPending() const { return draftGeneration_ != 0 && draftArmed_; }

private:
    void scheduleDraftSave();
    void cancelDraft() { draftArmed_ = false; }
    void fail(const FeedbackFailure& failure);
    void assignRaw(QuestionnaireRawAnswers raw, bool restoring);
    void notify();
    // Runs `work` on the task runner and `then` with its result on the main queue, while this
    // model exists.
    template <class Result>
    void perform(
        std::function<Result(FeedbackPlatform&)> work,
        std::function<void(FeedbackModel&, std::optional<Result>, std::exception_ptr)> then);

    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<FeedbackModel*> self_;
    QuestionnaireRawAnswers raw_;
    std::uint64_t draftGeneration_ = 0;
    bool draftArmed_ = false;
};

}  // namespace tolvane
